// FFmpeg's log, taken over; see cli_log.h.
#include "cli_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "cli_display.h"

namespace {

// What FFmpeg 5.1's demuxers say when a file ends before its data does
// (Matroska, MP4/MOV, MPEG-TS, AVI and the raw readers). MPEG-TS says the
// last two of damage in mid-file too, which is why the note says "looks".
const char *const TRUNCATION_TEXTS[] = {
    "File ended prematurely", "partial file",      "Stream ends prematurely",  "Truncating packet",
    "Truncated packet",       "File is truncated", "PES packet size mismatch", "Packet corrupt",
};

int g_shown_level = AV_LOG_ERROR; // set before any job runs, read after

// The input that the calling thread works on, and whether its lines show.
thread_local const char *t_scope_path = nullptr;
thread_local bool t_scope_shown = true;

// A line that FFmpeg writes in several calls, until its newline.
thread_local std::string t_partial_line;

std::mutex g_truncated_lock;
std::vector<std::string> g_truncated; // inputs that FFmpeg said end early

// The file of a log line: the url of the format context that logs it, or
// of the one it belongs to ("file:PATH", as the library opens files).
const char *file_of_context(void *ctx) {
    for (int depth = 0; ctx && depth < 4; ++depth) {
        const AVClass *cls = *static_cast<const AVClass *const *>(ctx);
        if (!cls) return nullptr;
        if (std::strcmp(cls->class_name, "AVFormatContext") == 0) {
            const char *url = static_cast<const AVFormatContext *>(ctx)->url;
            if (!url || *url == '\0') return nullptr;
            return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
        }
        // Classes older than libavutil 50.15.2 have no parent offset.
        if (cls->version < (50 << 16 | 15 << 8 | 2) || cls->parent_log_context_offset == 0) return nullptr;
        ctx = *reinterpret_cast<void **>(static_cast<char *>(ctx) + cls->parent_log_context_offset);
    }
    return nullptr;
}

bool says_truncated(const std::string &line) {
    return std::any_of(std::begin(TRUNCATION_TEXTS), std::end(TRUNCATION_TEXTS),
                       [&line](const char *text) { return line.find(text) != std::string::npos; });
}

void mark_truncated(const char *path) {
    const std::lock_guard<std::mutex> hold(g_truncated_lock);
    if (std::find(g_truncated.begin(), g_truncated.end(), path) == g_truncated.end()) g_truncated.emplace_back(path);
}

void take_line(const char *path, int level, const std::string &line) {
    const bool truncated = path != nullptr && says_truncated(line);
    if (truncated) mark_truncated(path);
    // A truncated input is told in the command's own words once its job is
    // done; FFmpeg's own line only when warnings are asked for.
    if (!t_scope_shown || level > g_shown_level || (truncated && g_shown_level < AV_LOG_WARNING)) return;
    show_ffmpeg_line(path, line.c_str());
}

// The line without its newline, and without control characters (colours,
// carriage returns) that would break the display.
std::string clean_line(const std::string &raw) {
    std::string line;
    for (const char c : raw)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') line += c;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

void on_ffmpeg_log(void *ctx, int level, const char *format, va_list args) {
    level &= 0xff; // the rest carries FFmpeg's colour hints
    if (level > AV_LOG_WARNING) return;
    char piece[1024];
    int print_prefix = 0; // no "[matroska @ 0x...]" prefix
    av_log_format_line2(ctx, level, format, args, piece, sizeof piece, &print_prefix);
    t_partial_line += piece;
    if (t_partial_line.empty() || t_partial_line.back() != '\n') return;
    std::string text;
    text.swap(t_partial_line);

    const char *path = file_of_context(ctx);
    if (!path) path = t_scope_path;
    // One call may hold several lines.
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        const std::string line = clean_line(text.substr(start, end - start));
        if (!line.empty()) take_line(path, level, line);
    }
}

} // namespace

void take_over_ffmpeg_log(verbosity shown) {
    g_shown_level = shown == verbosity::quiet    ? AV_LOG_QUIET
                    : shown == verbosity::errors ? AV_LOG_ERROR
                                                 : AV_LOG_WARNING;
    av_log_set_callback(on_ffmpeg_log);
}

void begin_input_scope(const char *path, bool shown) {
    t_scope_path = path;
    t_scope_shown = shown;
}

void end_input_scope() {
    t_scope_path = nullptr;
    t_scope_shown = true;
}

bool input_looked_truncated(const char *path) {
    const std::lock_guard<std::mutex> hold(g_truncated_lock);
    return std::find(g_truncated.begin(), g_truncated.end(), path) != g_truncated.end();
}
