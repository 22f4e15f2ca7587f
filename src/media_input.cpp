#include "media_input.h"

#include <climits>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

namespace {

// Writes "file:" + path into url, so that libavformat opens the file that the
// path names and never takes a prefix such as "http:" or "concat:" for a
// protocol. False when it does not fit.
bool local_file_url(const char *path, char *url, int cap) {
    const int n = std::snprintf(url, static_cast<size_t>(cap), "file:%s", path);
    return n > 0 && n < cap;
}

} // namespace

int open_input_fd(AVFormatContext **ctx, int fd, const char *path) {
    char fd_url[40];
    std::snprintf(fd_url, sizeof fd_url, "file:/proc/self/fd/%d", fd);
    char url[PATH_MAX + 8];
    if (!local_file_url(path, url, sizeof url)) return AVERROR(ENAMETOOLONG);
    AVDictionary *options = nullptr;
    int ret = av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext *pb = nullptr;
    if (ret >= 0) ret = avio_open2(&pb, fd_url, AVIO_FLAG_READ, nullptr, &options);
    // avio_open2 took the option; the demuxer's own opens need it too.
    if (ret >= 0) ret = av_dict_set(&options, "protocol_whitelist", "file", 0);
    if (ret >= 0 && !(*ctx = avformat_alloc_context())) ret = AVERROR(ENOMEM);
    if (ret >= 0) {
        (*ctx)->pb = pb;
        ret = avformat_open_input(ctx, url, nullptr, &options);
    }
    av_dict_free(&options);
    if (ret < 0) (void)avio_closep(&pb);
    return ret;
}

void close_input(AVFormatContext **ctx) {
    AVIOContext *pb = *ctx ? (*ctx)->pb : nullptr;
    avformat_close_input(ctx);
    (void)avio_closep(&pb);
}

int64_t container_duration_ms(int64_t duration_us) {
    return duration_us == AV_NOPTS_VALUE ? 0 : duration_us / 1000;
}
