// The probe command; see cli_probe.h.
#include "cli_probe.h"

#include <hushreel.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli_advice.h"
#include "cli_containers.h"
#include "cli_display.h"
#include "cli_log.h"
#include "cli_text.h"

namespace {

// "  stream 3   data       gpmd: GoPro MET": the stream named as every
// message names it (see label_of()), with its picture, rate and bit rate.
void print_stream_line(const char *entry) {
    // Zero stands for unknown: the tests below leave a column empty unless its value is above
    // zero.
    int64_t index = 0, width = 0, height = 0, bitrate = 0;
    double fps = 0;
    const stream_label label = label_of(brief_of_entry(entry));
    // Points into label's own string, so label has to stay alive until the line is printed.
    const char *type = label.kind.c_str();
    json_int(entry, "index", &index);
    json_int(entry, "width", &width);
    json_int(entry, "height", &height);
    json_double(entry, "fps", &fps);
    json_int(entry, "bitrate", &bitrate);

    char size[48] = "", rate[32] = "", bits[32] = "";
    if (width > 0 && height > 0)
        std::snprintf(size, sizeof size, "%lldx%lld", static_cast<long long>(width), static_cast<long long>(height));
    // The rate is kept to video streams, so a frame rate reported for any other kind is not shown.
    if (std::strcmp(type, "video") == 0 && fps > 0) std::snprintf(rate, sizeof rate, "%.3f fps", fps);
    if (bitrate > 0) format_bitrate(bitrate, bits, sizeof bits);
    char line[512];
    // Empty columns still take their padded width, so the bit rate stays aligned when the size or
    // rate is missing. A line longer than the buffer is cut at 511 characters.
    std::snprintf(line, sizeof line, "  stream %-3lld %-10s %-12s %-10s %-12s %s", static_cast<long long>(index), type,
                  label.what.c_str(), size, rate, bits);
    // The padding of empty columns would leave spaces at the end of the line.
    size_t len = std::strlen(line);
    while (len > 0 && line[len - 1] == ' ')
        line[--len] = '\0';
    std::puts(line);
}

// Takes the path besides the report because the copy words and strip's verdict are worked out from
// the path.
void print_probe_summary(const char *path, const char *report) {
    int64_t duration_ms = 0, size_bytes = 0, audio_tracks = 0, estimate = 0;
    char format[128] = "";
    json_int(report, "duration_ms", &duration_ms);
    json_int(report, "size_bytes", &size_bytes);
    json_int(report, "audio_tracks", &audio_tracks);
    json_int(report, "audio_bytes_estimate", &estimate);
    json_string(report, "format", format, sizeof format);

    char duration[48], size[48], saved[48];
    format_clock(duration_ms, true, duration, sizeof duration);
    format_bytes(size_bytes, size, sizeof size);
    std::printf("%s\n", path);
    std::printf("  container  %s\n", format[0] ? format : "?");
    std::printf("  duration   %s\n", duration_ms > 0 ? duration : "unknown");
    std::printf("  size       %s (%lld bytes)\n", size, static_cast<long long>(size_bytes));
    const char *streams = json_member(report, "streams");
    // The loop has no count to go by: it ends at the first index for which json_element returns
    // null.
    for (size_t i = 0; const char *entry = json_element(streams, i); ++i)
        print_stream_line(entry);

    const std::string copy = own_kind_copy_words(path, format);
    if (!copy.empty()) std::printf("  copy       %s\n", copy.c_str());
    const bool one = audio_tracks == 1;
    const char *tracks = one ? "track" : "tracks";
    // What strip will do with it, as its start decides (an MP3's cover art
    // counts as video there).
    const int32_t verdict = start_verdict(path);
    // The order of these cases matters. A file without video is reported as refused even when it
    // has audio tracks, and the estimate is looked at only once there is audio that strip would
    // remove.
    if (verdict == HUSHREEL_ERR_NO_VIDEO) {
        std::printf("  audio      %lld %s; the file has no video: strip refuses it\n",
                    static_cast<long long>(audio_tracks), tracks);
    } else if (audio_tracks == 0 || verdict == HUSHREEL_ERR_NO_AUDIO) {
        std::printf("  audio      none: the file has no audio to remove\n");
    } else if (estimate <= 0) {
        std::printf("  audio      %lld %s; %s size could not be estimated\n", static_cast<long long>(audio_tracks),
                    tracks, one ? "its" : "their");
    } else {
        format_bytes(estimate, saved, sizeof saved);
        // An estimate of 1,500,000 bytes in a file of 5,000,000 gives 30.0%. The test for a size
        // above zero avoids a division by zero.
        const double share =
            size_bytes > 0 ? static_cast<double>(estimate) * 100.0 / static_cast<double>(size_bytes) : 0.0;
        std::printf("  audio      %lld %s; removing %s saves an estimated %s (%.1f%% of the file)\n",
                    static_cast<long long>(audio_tracks), tracks, one ? "it" : "them", saved, share);
    }
}

// {"file":PATH,"report":REPORT}, so that lines match files in any order.
void print_probe_json(const char *path, const char *report) {
    // The path is escaped as a JSON string, but the report goes in as it is, being JSON already;
    // quoting it would turn the object into text.
    std::string line = "{\"file\":";
    append_json_string(line, path);
    line += ",\"report\":";
    line += report;
    line += '}';
    std::puts(line.c_str());
}

} // namespace

// A file that fails does not stop the run: the later files are still probed, and the status stays
// EXIT_SOME_FAILED whatever they give.
int run_probe(const probe_options &options) {
    const std::vector<const char *> &files = options.files;
    int status = EXIT_ALL_DONE;
    for (size_t i = 0; i < files.size(); ++i) {
        begin_input_scope(files[i], true);
        const char *report = hushreel_probe(files[i]);
        end_input_scope();
        show_ffmpeg_lines();
        // Starts as false, so that a file counts as probed only when its report says so.
        bool ok = false;
        json_bool(report, "ok", &ok);
        // Comes before the test of ok, so a failed file gets its JSON line on stdout as well as
        // its message on stderr.
        if (options.json) print_probe_json(files[i], report);
        if (!ok) {
            char error[512] = "unreadable report";
            json_string(report, "error", error, sizeof error);
            (void)std::fflush(stdout);
            // With stdout flushed first, the message appears after the output of earlier files
            // where both streams share a terminal.
            std::fprintf(stderr, "hushreel: %s: %s\n", files[i], error);
            status = EXIT_SOME_FAILED;
            continue;
        }
        if (!options.json) {
            if (i > 0) std::putchar('\n');
            print_probe_summary(files[i], report);
        }
    }
    return status;
}
