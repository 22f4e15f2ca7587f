// The media probe: a synchronous JSON report on one file's container,
// duration, size and streams, with an estimate of the bytes its audio takes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "audio_estimate.h"
#include "error_texts.h"
#include "files.h"
#include "media_input.h"
#include "report.h"
#include "session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace {

constexpr size_t PROBE_CAP = 65536;
// Past this length no further stream is listed; the room left always holds
// one more entry (its texts cut to LABEL_CAP) and the closing "]}".
constexpr size_t STOP_LENGTH = PROBE_CAP - 1024;
// The most bytes of one escaped text of an entry: a handler, a MIME type or
// a file name.
constexpr size_t LABEL_CAP = 160;

char g_probe_json[PROBE_CAP];

// Appends formatted text at *length and advances it by what was printed,
// never past the text that fits. A C variadic function rather than a
// template, so that the compiler checks
// each format against its arguments.
__attribute__((format(printf, 2, 3))) void append(size_t *length, const char *format, ...) {
    if (*length + 1 >= PROBE_CAP) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(g_probe_json + *length, PROBE_CAP - *length, format, args);
    va_end(args);
    if (n > 0) *length = std::min(*length + static_cast<size_t>(n), PROBE_CAP - 1);
}

// Appends ,"NAME":"VALUE" for a text that is there.
void append_label(size_t *length, const char *name, const char *value) {
    if (!value || *value == '\0') return;
    char escaped[LABEL_CAP];
    json_escape_file_text(value, escaped, sizeof escaped);
    append(length, ",\"%s\":\"%s\"", name, escaped);
}

// What names a stream besides its codec, each where the stream has it: its
// codec tag ("gpmd", "tmcd"), its handler's name ("GoPro MET") and, for an
// attachment, its MIME type and file name.
void write_stream_labels(const AVStream *st, size_t *length) {
    if (st->codecpar->codec_tag != 0) {
        char tag[AV_FOURCC_MAX_STRING_SIZE];
        append_label(length, "codec_tag", av_fourcc_make_string(tag, st->codecpar->codec_tag));
    }
    const char *const keys[][2] = {{"handler", "handler_name"}, {"mimetype", "mimetype"}, {"filename", "filename"}};
    for (const auto &key : keys) {
        const AVDictionaryEntry *entry = av_dict_get(st->metadata, key[1], nullptr, 0);
        append_label(length, key[0], entry ? entry->value : nullptr);
    }
}

void write_streams(const AVFormatContext *ctx, size_t *length) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *st = ctx->streams[i];
        const AVCodecParameters *par = st->codecpar;
        const char *codec = avcodec_get_name(par->codec_id);
        const AVRational rate = st->avg_frame_rate;
        const double fps = rate.den > 0 ? static_cast<double>(rate.num) / static_cast<double>(rate.den) : 0.0;
        char fps_text[48];
        format_fixed(fps, 3, fps_text, sizeof fps_text);
        if (i > 0) append(length, ",");
        append(length,
               "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%s,\"bitrate\":%lld",
               i, media_type_word(par->codec_type), codec ? codec : "?", par->width, par->height, fps_text,
               static_cast<long long>(par->bit_rate));
        write_stream_labels(st, length);
        append(length, "}");
        if (*length > STOP_LENGTH) break;
    }
}

} // namespace

extern "C" HUSHREEL_API const char *hushreel_probe(const char *path) {
    if (!path || !path[0]) {
        std::snprintf(g_probe_json, PROBE_CAP, "{\"ok\":false,\"error\":\"%s\"}", EMPTY_PATH);
        return g_probe_json;
    }
    AVFormatContext *ctx = nullptr;
    const int ret = open_local_input(&ctx, path);
    if (ret < 0) {
        char reason[128];
        char escaped[256];
        (void)av_strerror(ret, reason, sizeof reason);
        json_escape(reason, escaped, sizeof escaped);
        std::snprintf(g_probe_json, PROBE_CAP, "{\"ok\":false,\"error\":\"%s%s\"}", PROBE_OPEN_FAILURE_PREFIX, escaped);
        return g_probe_json;
    }
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        std::snprintf(g_probe_json, PROBE_CAP, "{\"ok\":false,\"error\":\"%s\"}", NO_STREAM_INFO);
        return g_probe_json;
    }

    const int64_t duration_ms = container_duration_ms(ctx->duration);
    int32_t audio_tracks = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audio_tracks;
    const int64_t size = file_size(path);
    const int64_t audio_bytes = estimate_audio_bytes(ctx, duration_ms, size);
    const char *format = ctx->iformat ? ctx->iformat->name : "";

    size_t length = 0;
    append(&length,
           "{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"size_bytes\":%lld,\"audio_tracks\":%d,"
           "\"audio_bytes_estimate\":%lld,\"streams\":[",
           static_cast<long long>(duration_ms), format, static_cast<long long>(size), audio_tracks,
           static_cast<long long>(audio_bytes));
    write_streams(ctx, &length);
    append(&length, "]}");
    avformat_close_input(&ctx);
    return g_probe_json;
}
