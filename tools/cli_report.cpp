// Results of the strip command; see cli_report.h.
#include "cli_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_display.h"
#include "cli_text.h"

namespace {

std::string outcome_text(const task &t) {
    switch (t.result) {
        case outcome::done: return "done";
        case outcome::failed: return "failed: " + t.reason;
        case outcome::refused: return "refused: " + t.reason;
        case outcome::no_audio: return "no audio: nothing to remove";
        case outcome::not_started: return "not started";
        default: return "cancelled";
    }
}

// The file that the task writes, as the user knows it: with --in-place its
// input, not the copy's passing name.
const char *output_of(const task &t) {
    return t.replaced_path.empty() ? t.out_path.c_str() : t.in_path;
}

// The start of a JSON line that names the task's files.
std::string json_line_head(const task &t) {
    std::string line = "{\"input\":";
    append_json_string(line, t.in_path);
    line += ",\"output\":";
    append_json_string(line, output_of(t));
    return line;
}

void print_json_line(const std::string &line) {
    clear_progress();
    std::puts(line.c_str());
    (void)std::fflush(stdout);
}

// Pads text with spaces to `columns` characters.
// The widest the summary's file column grows.
constexpr size_t MAX_FILE_COLUMNS = 48;

std::string padded(const std::string &text, size_t columns) {
    const size_t used = text_columns(text.c_str());
    return used >= columns ? text : text + std::string(columns - used, ' ');
}

} // namespace

void print_result_json(const task &t, const char *report) {
    std::string line = json_line_head(t) + ",\"result\":" + report;
    bool ok = false;
    if (t.result == outcome::failed && json_bool(report, "ok", &ok) && ok) {
        // A done copy that could not replace its input.
        line += ",\"failed\":";
        append_json_string(line, t.reason.c_str());
    }
    print_json_line(line + "}");
}

void print_dry_run(const task &t, bool json) {
    std::string kept, removed, kept_json, removed_json;
    for (const stream_brief &s : t.streams) {
        const bool audio = std::strcmp(s.type, "audio") == 0;
        std::string &list = audio ? removed : kept;
        std::string &list_json = audio ? removed_json : kept_json;
        // Appended piece by piece: GCC 12 misreads "text" + std::string as
        // an overlapping copy in optimised builds (-Wrestrict).
        if (!list.empty()) list += ", ";
        list += std::to_string(s.index);
        list += " (";
        list += s.type;
        list += ", ";
        list += s.codec;
        list += ")";
        if (!list_json.empty()) list_json += ",";
        list_json += std::to_string(s.index);
    }
    if (json) {
        print_json_line(json_line_head(t) + ",\"dry_run\":{\"keeps\":[" + kept_json + "],\"removes\":[" + removed_json +
                        "]}}");
        return;
    }
    if (t.replaced_path.empty())
        std::printf("would write %s from %s\n", t.out_path.c_str(), t.in_path);
    else
        std::printf("would replace %s\n", t.in_path);
    std::printf("  keeps    streams %s\n", kept.empty() ? "none" : kept.c_str());
    std::printf("  removes  %s\n", removed.empty() ? "no audio: nothing to remove" : ("audio " + removed).c_str());
    std::printf("  streams that the container cannot store will be left out and named\n");
}

void print_refusal_json(const task &t) {
    std::string line = json_line_head(t) + ",\"refused\":";
    append_json_string(line, t.result == outcome::no_audio ? outcome_text(t).c_str() : t.reason.c_str());
    print_json_line(line + "}");
}

void print_strip_result(const task &t) {
    char before[48], after[48], saved[48];
    format_bytes(t.in_size, before, sizeof before);
    format_bytes(t.out_size, after, sizeof after);
    format_bytes(t.saved, saved, sizeof saved);
    const double share = t.in_size > 0 ? static_cast<double>(t.saved) * 100.0 / static_cast<double>(t.in_size) : 0.0;
    std::printf("%s\n", output_of(t));
    std::printf("  before   %s\n", before);
    std::printf("  after    %s\n", after);
    std::printf("  saved    %s (%.1f%%)\n", saved, share);
    std::printf("  elapsed  %.2f s\n", static_cast<double>(t.elapsed_ms) / 1000.0);
}

void print_summary(const std::vector<task> &tasks) {
    size_t file_width = 4, result_width = 6;
    for (const task &t : tasks) {
        file_width = std::max(file_width, text_columns(t.in_path));
        result_width = std::max(result_width, text_columns(outcome_text(t).c_str()));
    }
    file_width = std::min(file_width, MAX_FILE_COLUMNS);
    std::printf("%s  %s  saved\n", padded("file", file_width).c_str(), padded("result", result_width).c_str());
    int done = 0, failed = 0, refused = 0, cancelled = 0, no_audio = 0, not_started = 0;
    int64_t total_saved = 0;
    for (const task &t : tasks) {
        char saved[80] = "-";
        if (t.result == outcome::done) {
            char amount[48];
            format_bytes(t.saved, amount, sizeof amount);
            const double share =
                t.in_size > 0 ? static_cast<double>(t.saved) * 100.0 / static_cast<double>(t.in_size) : 0.0;
            std::snprintf(saved, sizeof saved, "%s (%.1f%%)", amount, share);
            total_saved += t.saved;
        }
        done += t.result == outcome::done ? 1 : 0;
        failed += t.result == outcome::failed ? 1 : 0;
        refused += t.result == outcome::refused ? 1 : 0;
        cancelled += t.result == outcome::cancelled ? 1 : 0;
        no_audio += t.result == outcome::no_audio ? 1 : 0;
        not_started += t.result == outcome::not_started ? 1 : 0;
        // A longer name is shortened in the middle, so the columns stay.
        char file[4 * MAX_FILE_COLUMNS + 8];
        fit_label(t.in_path, file_width, file, sizeof file);
        std::printf("%s  %s  %s\n", file, padded(outcome_text(t), result_width).c_str(), saved);
    }
    char total[48];
    format_bytes(total_saved, total, sizeof total);
    std::string totals = std::to_string(tasks.size()) + (tasks.size() == 1 ? " file: " : " files: ");
    totals += std::to_string(done) + " done, " + std::to_string(failed) + " failed, " + std::to_string(refused) +
              " refused, " + std::to_string(cancelled) + " cancelled";
    if (no_audio > 0) totals += ", " + std::to_string(no_audio) + " without audio";
    if (not_started > 0) totals += ", " + std::to_string(not_started) + " not started";
    std::printf("%s; %s saved\n", totals.c_str(), total);
}
