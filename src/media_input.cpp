#include "media_input.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

// A part's name below the folder, as the demuxer's URL gives it after the
// folder's prefix: relative, and without a ".." that would climb out.
bool below_folder(const char *name) {
    if (name[0] == '\0' || name[0] == '/') return false;
    for (const char *at = name; at; at = std::strchr(at, '/')) {
        if (*at == '/') ++at;
        if (std::strncmp(at, "..", 2) == 0 && (at[2] == '/' || at[2] == '\0')) return false;
    }
    return true;
}

// Where an open descriptor's file is, by /proc; false when it does not say.
bool fd_location(int fd, char (&location)[PATH_MAX]) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, location, sizeof location - 1);
    if (n <= 0) return false;
    location[n] = '\0';
    return true;
}

// Opens name where the kernel cannot resolve below a folder (no openat2, or
// a tracer that does not know it), then checks that the file it reached is
// below the folder after all.
int open_then_check_below(int folder_fd, const char *name) {
    const int fd = openat(folder_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    char folder[PATH_MAX];
    char file[PATH_MAX];
    const bool known = fd_location(folder_fd, folder) && fd_location(fd, file);
    const size_t length = known ? std::strlen(folder) : 0;
    const bool below = known && std::strncmp(file, folder, length) == 0 && (file[length] == '/' || length == 1);
    if (below) return fd;
    (void)close(fd);
    errno = EXDEV; // as RESOLVE_BENEATH refuses it
    return -1;
}

// Opens name below the folder, never through a link that leads out of it
// (openat2's RESOLVE_BENEATH), never waiting on a FIFO. Returns the
// descriptor, or a negative AVERROR.
int open_below(int folder_fd, const char *name) {
    if (!below_folder(name)) return AVERROR(EPERM);
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    int fd = static_cast<int>(syscall(SYS_openat2, folder_fd, name, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = open_then_check_below(folder_fd, name);
    if (fd < 0) return AVERROR(errno);
    // A FIFO or device among the parts could hold the reads for ever.
    struct stat st {};
    int ret = fstat(fd, &st) != 0 ? AVERROR(errno) : 0;
    if (ret == 0 && !S_ISREG(st.st_mode)) ret = AVERROR(EINVAL);
    if (ret < 0) {
        (void)close(fd);
        return ret;
    }
    return fd;
}

// The input's io_open: a part named by url, opened below the input's folder
// and read through its descriptor as the input is.
int open_part(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options) {
    auto *parts = static_cast<input_parts *>(s->opaque);
    if (!parts) return AVERROR(EPERM);
    const size_t prefix = std::strlen(parts->prefix);
    int ret = AVERROR(EPERM);
    if (parts->folder_fd >= 0 && !(flags & AVIO_FLAG_WRITE) && std::strncmp(url, parts->prefix, prefix) == 0)
        ret = open_below(parts->folder_fd, url + prefix);
    if (ret >= 0) {
        const int fd = ret;
        struct stat st {};
        if (fstat(fd, &st) == 0) parts->opened_bytes += static_cast<int64_t>(st.st_size);
        char fd_url[40];
        std::snprintf(fd_url, sizeof fd_url, "file:/proc/self/fd/%d", fd);
        ret = avio_open2(pb, fd_url, AVIO_FLAG_READ, &s->interrupt_callback, options);
        (void)close(fd);
    }
    if (ret < 0 && parts->error == 0) {
        parts->error = ret;
        const char *file = std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
        std::snprintf(parts->failed, sizeof parts->failed, "%s", file);
    }
    return ret;
}

} // namespace

void input_parts_init(input_parts *p) {
    p->folder_fd = -1;
    p->prefix[0] = '\0';
    p->error = 0;
    p->failed[0] = '\0';
    p->opened_bytes = 0;
}

void input_parts_hold(input_parts *p, const char *path) {
    const char *slash = std::strrchr(path, '/');
    const int folder_length = slash ? static_cast<int>(slash - path + 1) : 0;
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%.*s", folder_length, path);
    std::snprintf(p->prefix, sizeof p->prefix, "file:%s", folder);
    p->folder_fd = open(folder_length ? folder : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void input_parts_release(input_parts *p) {
    if (p->folder_fd >= 0) (void)close(p->folder_fd);
    p->folder_fd = -1;
}

void input_parts_moved(AVFormatContext *ctx, input_parts *parts) {
    if (ctx) ctx->opaque = parts;
}

int open_input_fd(AVFormatContext **ctx, int fd, const char *path, input_parts *parts) {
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
        (*ctx)->opaque = parts;
        (*ctx)->io_open = open_part;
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

int index_entry_count(AVStream *st) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(58, 78, 100)
    return avformat_index_get_entries_count(st);
#else
    return st->nb_index_entries;
#endif
}

const AVIndexEntry *index_entry(AVStream *st, int i) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(58, 78, 100)
    return avformat_index_get_entry(st, i);
#else
    return &st->index_entries[i];
#endif
}
