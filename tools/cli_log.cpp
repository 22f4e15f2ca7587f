// FFmpeg's log, taken over; see cli_log.h.
#include "cli_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "cli_display.h"
#include "cli_text.h"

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

// What the lines of a job's output are said to be about.
struct named_output {
    std::string path;                  // the output as the library writes it
    std::string shown;                 // the file that the user named
    std::vector<stream_brief> streams; // the input's, in order
};

std::mutex g_outputs_lock;
std::vector<named_output> g_outputs;

// The inputs of the jobs by id, as the library numbers its job slots; empty
// for a free id.
constexpr int32_t JOB_SLOTS = 4;
constexpr char JOB_THREAD_PREFIX[] = "hushreel job ";
std::mutex g_jobs_lock;
std::string g_job_inputs[JOB_SLOTS];

// The input of the job whose worker thread this is; empty on any other
// thread, and for a job not named.
std::string input_of_job_thread() {
    char name[16] = "";
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    const size_t prefix = sizeof JOB_THREAD_PREFIX - 1;
    if (std::strncmp(name, JOB_THREAD_PREFIX, prefix) != 0 || name[prefix] < '0' || name[prefix] >= '0' + JOB_SLOTS ||
        name[prefix + 1] != '\0')
        return {};
    const std::lock_guard<std::mutex> hold(g_jobs_lock);
    return g_job_inputs[name[prefix] - '0'];
}

// True for a line of a codec context (a decoder's or a parser's): inside a
// start, a probe or a plan, those come from the few frames decoded to read
// the streams' parameters, which say nothing of a stream copy.
bool from_codec_context(void *ctx) {
    const AVClass *cls = ctx != nullptr ? *static_cast<const AVClass *const *>(ctx) : nullptr;
    return cls != nullptr && std::strcmp(cls->class_name, "AVCodecContext") == 0;
}

// The format context that logs a line, or the one that its logger belongs to.
const AVFormatContext *format_of_context(void *ctx) {
    for (int depth = 0; ctx && depth < 4; ++depth) {
        const AVClass *cls = *static_cast<const AVClass *const *>(ctx);
        if (!cls) return nullptr;
        if (std::strcmp(cls->class_name, "AVFormatContext") == 0) return static_cast<const AVFormatContext *>(ctx);
        // Classes older than libavutil 50.15.2 have no parent offset.
        if (cls->version < (50 << 16 | 15 << 8 | 2) || cls->parent_log_context_offset == 0) return nullptr;
        ctx = *reinterpret_cast<void **>(static_cast<char *>(ctx) + cls->parent_log_context_offset);
    }
    return nullptr;
}

// The file of a format context: its url ("file:PATH", as the library opens
// inputs).
const char *file_of_format(const AVFormatContext *format) {
    const char *url = format ? format->url : nullptr;
    if (!url || *url == '\0') return nullptr;
    return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

// The input index of output stream `index` of the muxer `format`: the
// output holds the input's streams but its audio, in their order, less those
// that its container could not store; each output stream is matched to the
// next input stream of its codec. -1 when none matches.
int input_index_of(const AVFormatContext *format, const std::vector<stream_brief> &streams, unsigned index) {
    if (index >= format->nb_streams) return -1;
    size_t next = 0;
    for (unsigned out = 0; out <= index; ++out) {
        const char *codec = avcodec_get_name(format->streams[out]->codecpar->codec_id);
        while (next < streams.size() &&
               (std::strcmp(streams[next].type, "audio") == 0 || std::strcmp(streams[next].codec, codec) != 0))
            ++next;
        if (next == streams.size()) return -1;
        if (out == index) return streams[next].index;
        ++next;
    }
    return -1;
}

// Renumbers "stream #N" and "stream N" of a muxer's line from the output's
// numbering to the input's. Returns false when a number cannot be told.
bool renumber_streams(std::string &line, const AVFormatContext *format, const std::vector<stream_brief> &streams) {
    for (size_t at = line.find("stream "); at != std::string::npos; at = line.find("stream ", at + 1)) {
        size_t digits = at + 7;
        if (digits < line.size() && line[digits] == '#') ++digits;
        size_t end = digits;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        if (end == digits || end - digits > 4) continue;
        const int input =
            input_index_of(format, streams, static_cast<unsigned>(std::stoi(line.substr(digits, end - digits))));
        if (input < 0) return false;
        line.replace(at, end - at, "stream " + std::to_string(input));
    }
    return true;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Says a muxer's line of the job's output in the command's terms: the file
// that the user named, streams numbered as the input numbers them. Returns
// false when the line is only for -v (a stream number that cannot be told).
bool speak_of_output(const AVFormatContext *format, const char **path, std::string &line, std::string &shown) {
    if (!format || !format->oformat || !*path) return true;
    const std::lock_guard<std::mutex> hold(g_outputs_lock);
    for (const named_output &out : g_outputs) {
        if (out.path != *path) continue;
        replace_all(line, out.path, out.shown);
        shown = out.shown;
        *path = shown.c_str();
        return renumber_streams(line, format, out.streams) || g_shown_level >= AV_LOG_WARNING;
    }
    return true;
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
    // Reading the streams' information: shown with -v only.
    if (t_scope_path && from_codec_context(ctx)) level = std::max(level, AV_LOG_WARNING);
    char piece[1024];
    int print_prefix = 0; // no "[matroska @ 0x...]" prefix
    av_log_format_line2(ctx, level, format, args, piece, sizeof piece, &print_prefix);
    t_partial_line += piece;
    if (t_partial_line.empty() || t_partial_line.back() != '\n') return;
    std::string text;
    text.swap(t_partial_line);

    const AVFormatContext *context = format_of_context(ctx);
    const char *path = file_of_format(context);
    if (!path) path = t_scope_path;
    const std::string job_input = path != nullptr ? std::string() : input_of_job_thread();
    if (!job_input.empty()) path = job_input.c_str();
    // One call may hold several lines.
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        std::string line = without_ffmpeg_advice(clean_line(text.substr(start, end - start)));
        std::string shown;
        const char *line_path = path;
        if (!line.empty() && speak_of_output(context, &line_path, line, shown)) take_line(line_path, level, line);
    }
}

// FFmpeg's advice that names its tool's options, and what is said instead.
struct advice {
    const char *found;   // a part of the line that gives it away
    const char *instead; // the line in the command's words; null: the line is cut before `found`
};

const advice ADVICE[] = {
    // H.264, HEVC and VVC from MP4 or Matroska into .avi and the like.
    {"bitstream malformed, no startcode found",
     "the video is stored as MP4 and Matroska store it (without start codes), which this container cannot take as it "
     "is: write .mkv, .mp4 or .mov"},
    // The probe's limits, which the command does not let anyone set.
    {"Consider increasing the value for the 'analyzeduration'", ""},
    {"use the video bitstream filter", nullptr},
    {"use the audio bitstream filter", nullptr},
    {" ('-", nullptr},
    {", add '-", nullptr},
};

} // namespace

std::string without_ffmpeg_advice(const std::string &line) {
    std::string said = line;
    for (const advice &a : ADVICE) {
        const size_t at = said.find(a.found);
        if (at == std::string::npos) continue;
        if (a.instead) return a.instead;
        // The advice is cut off, with what led into it.
        said.resize(at);
        while (!said.empty() && std::strchr(" ,;:", said.back()) != nullptr)
            said.pop_back();
    }
    return said;
}

void name_output(const std::string &out_path, const char *shown, const std::vector<stream_brief> &streams) {
    const std::lock_guard<std::mutex> hold(g_outputs_lock);
    for (named_output &out : g_outputs) {
        if (out.path != out_path) continue;
        out.shown = shown;
        out.streams = streams;
        return;
    }
    g_outputs.push_back({out_path, shown, streams});
}

int32_t expect_job(const char *path) {
    const std::lock_guard<std::mutex> hold(g_jobs_lock);
    for (int32_t id = 0; id < JOB_SLOTS; ++id) {
        if (!g_job_inputs[id].empty()) continue;
        g_job_inputs[id] = path;
        return id;
    }
    return -1;
}

void settle_job(int32_t expected, int32_t id) {
    if (expected == id) return;
    const std::lock_guard<std::mutex> hold(g_jobs_lock);
    std::string path;
    if (expected >= 0) path.swap(g_job_inputs[expected]);
    if (id >= 0 && id < JOB_SLOTS) g_job_inputs[id] = std::move(path);
}

void forget_job(int32_t id) {
    const std::lock_guard<std::mutex> hold(g_jobs_lock);
    if (id >= 0 && id < JOB_SLOTS) g_job_inputs[id].clear();
}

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
