// Results of the strip command; see cli_report.h.
#include "cli_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli_display.h"
#include "cli_text.h"

const char NO_AUDIO_COPIED[] = "no audio: copied as it is";
const char NO_AUDIO_KEPT[] = "no audio: left as it is";

namespace {

std::string outcome_text(const task &t) {
    switch (t.result) {
        case outcome::done: return has_audio(t.streams) ? "done" : std::string("done; ") + NO_AUDIO_COPIED;
        case outcome::failed: return "failed: " + t.reason;
        case outcome::refused: return "refused: " + t.reason;
        case outcome::no_audio: return NO_AUDIO_KEPT;
        case outcome::up_to_date: return "up to date";
        case outcome::not_started: return "not started";
        default: return "cancelled";
    }
}

// The file that the task writes, as the user knows it: with --in-place its
// input, not the copy's passing name.
const char *output_of(const task &t) {
    return t.replaced_path.empty() ? t.out_path.c_str() : t.in_path;
}

// The widest the summary's file column grows, and the narrowest that its
// columns shrink to on a narrow terminal.
constexpr size_t MAX_FILE_COLUMNS = 48;
constexpr size_t MIN_COLUMNS = 12;

// Pads text with spaces to `columns` characters.
std::string padded(const std::string &text, size_t columns) {
    const size_t used = text_columns(text.c_str());
    return used >= columns ? text : text + std::string(columns - used, ' ');
}

// The streams besides audio that a done job's output left out.
int64_t left_out_count(const task &t) {
    return static_cast<int64_t>(t.dropped.size()) + t.dropped_unlisted;
}

std::string streams_text(int64_t count) {
    return std::to_string(count) + (count == 1 ? " stream" : " streams");
}

// "1.2 MiB (30.0%)", or for an output larger than its input "grew by 200 KiB
// (5.1%)".
std::string saving_text(const task &t) {
    char amount[48], text[96];
    format_bytes(t.saved < 0 ? -t.saved : t.saved, amount, sizeof amount);
    const double share =
        t.in_size > 0 ? static_cast<double>(t.saved < 0 ? -t.saved : t.saved) * 100.0 / static_cast<double>(t.in_size)
                      : 0.0;
    std::snprintf(text, sizeof text, "%s%s (%.1f%%)", t.saved < 0 ? "grew by " : "", amount, share);
    return text;
}

// ", 1 without audio". Printed, not appended: the compiler writes a short
// appended literal into the code as immediates, where the words run into
// the next instruction's bytes ("withoutH", which Debian's spell check of
// binaries flags).
std::string count_text(int count, const char *what) {
    char text[64];
    std::snprintf(text, sizeof text, ", %d %s", count, what);
    return text;
}

// "3 files: 2 done, 0 failed, 0 refused, 0 cancelled, 1 without audio".
std::string totals_text(const std::vector<task> &tasks) {
    int done = 0, failed = 0, refused = 0, cancelled = 0, no_audio = 0, up_to_date = 0, not_started = 0;
    for (const task &t : tasks) {
        done += t.result == outcome::done ? 1 : 0;
        failed += t.result == outcome::failed ? 1 : 0;
        refused += t.result == outcome::refused ? 1 : 0;
        cancelled += t.result == outcome::cancelled ? 1 : 0;
        no_audio += t.result == outcome::no_audio ? 1 : 0;
        up_to_date += t.result == outcome::up_to_date ? 1 : 0;
        not_started += t.result == outcome::not_started ? 1 : 0;
    }
    std::string totals = std::to_string(tasks.size()) + (tasks.size() == 1 ? " file: " : " files: ");
    totals += std::to_string(done) + " done, " + std::to_string(failed) + " failed, " + std::to_string(refused) +
              " refused, " + std::to_string(cancelled) + " cancelled";
    if (no_audio > 0) totals += count_text(no_audio, "without audio");
    if (up_to_date > 0) totals += count_text(up_to_date, "up to date");
    if (not_started > 0) totals += count_text(not_started, "not started");
    return totals;
}

struct table_row {
    std::string file, result, saved;
};

// The widths of the table's three columns: as wide as their widest cell
// (the file column up to MAX_FILE_COLUMNS); within `limit` columns, when
// given, the result's text wraps first, then the saving's, none narrower
// than MIN_COLUMNS, and only then is a name shortened in its middle, so
// that names which differ anywhere stay apart.
void column_widths(const std::vector<table_row> &rows, size_t limit, size_t widths[3]) {
    widths[0] = widths[1] = widths[2] = 0;
    for (const table_row &row : rows) {
        widths[0] = std::max(widths[0], text_columns(row.file.c_str()));
        widths[1] = std::max(widths[1], text_columns(row.result.c_str()));
        widths[2] = std::max(widths[2], text_columns(row.saved.c_str()));
    }
    widths[0] = std::min(widths[0], MAX_FILE_COLUMNS);
    const size_t room = limit > 4 ? limit - 4 : 0; // the two gaps between columns
    if (limit == 0 || widths[0] + widths[1] + widths[2] <= room) return;
    for (const size_t column : {size_t{1}, size_t{2}, size_t{0}}) {
        const size_t others = widths[0] + widths[1] + widths[2] - widths[column];
        const size_t fitting = room > others ? room - others : 0;
        widths[column] = std::max(std::min(widths[column], MIN_COLUMNS), std::min(widths[column], fitting));
        if (widths[0] + widths[1] + widths[2] <= room) return;
    }
}

// Prints the rows in aligned columns: a long name shortened in the middle,
// so that the columns stay, a long result or saving wrapped within its
// column on the lines that follow.
void print_table(const std::vector<table_row> &rows, size_t limit) {
    size_t widths[3];
    column_widths(rows, limit, widths);
    for (const table_row &row : rows) {
        char file[4 * MAX_FILE_COLUMNS + 8];
        fit_label(row.file.c_str(), widths[0], file, sizeof file);
        const std::vector<std::string> result = wrap_text(row.result.c_str(), widths[1]);
        const std::vector<std::string> saved = wrap_text(row.saved.c_str(), widths[2]);
        for (size_t i = 0; i < std::max(result.size(), saved.size()); ++i) {
            std::string line = i == 0 ? std::string(file) : std::string(widths[0], ' ');
            line += "  " + padded(i < result.size() ? result[i] : std::string(), widths[1]);
            line += "  " + (i < saved.size() ? saved[i] : std::string());
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            std::printf("%s\n", line.c_str());
        }
    }
}

} // namespace

std::string json_line_head(const task &t) {
    std::string line = "{\"input\":";
    append_json_string(line, t.in_path);
    line += ",\"output\":";
    if (*output_of(t) == '\0')
        line += "null"; // a folder that -r could not read
    else
        append_json_string(line, output_of(t));
    return line;
}

void print_json_line(const std::string &line) {
    clear_progress();
    std::puts(line.c_str());
    (void)std::fflush(stdout);
}

void print_result_json(const task &t, const char *report) {
    std::string line = json_line_head(t) + ",\"result\":" + report;
    if (t.result == outcome::failed && !t.replaced_path.empty()) {
        // Why the input was not replaced, in the command's words: also a
        // done copy that could not replace it, or one that the command took
        // away.
        line += ",\"failed\":";
        append_json_string(line, t.reason.c_str());
    }
    print_json_line(line + "}");
}

void print_refusal_json(const task &t) {
    // An output that -u left as it is was skipped, not refused.
    std::string line = json_line_head(t) + (t.result == outcome::up_to_date ? ",\"skipped\":" : ",\"refused\":");
    append_json_string(line, t.result == outcome::no_audio ? outcome_text(t).c_str() : t.reason.c_str());
    print_json_line(line + "}");
}

void print_strip_result(const task &t) {
    char before[48], after[48];
    format_bytes(t.in_size, before, sizeof before);
    format_bytes(t.out_size, after, sizeof after);
    std::printf("%s\n", display_name(output_of(t)).c_str());
    std::printf("  before   %s\n", before);
    std::printf("  after    %s\n", after);
    if (t.saved < 0)
        std::printf("  grew by  %s\n", saving_text(t).c_str() + std::strlen("grew by "));
    else
        std::printf("  saved    %s\n", saving_text(t).c_str());
    const int64_t left_out = left_out_count(t);
    if (left_out > 0)
        std::printf("           including %s left out besides the audio\n", streams_text(left_out).c_str());
    std::printf("  elapsed  %.2f s\n", static_cast<double>(t.elapsed_ms) / 1000.0);
}

void print_summary(const std::vector<task> &tasks) {
    std::vector<table_row> rows;
    rows.push_back({"file", "result", "saved"});
    int64_t total_saved = 0, left_out = 0;
    for (const task &t : tasks) {
        if (t.result == outcome::done) {
            total_saved += t.saved;
            left_out += left_out_count(t);
        }
        rows.push_back({display_name(t.in_path), outcome_text(t), t.result == outcome::done ? saving_text(t) : "-"});
    }
    // A table on a terminal fits its width; in a file or a pipe its lines are
    // as long as they need to be.
    const int width = isatty(STDOUT_FILENO) == 1 ? terminal_width() : 0;
    const size_t limit = width > 1 ? static_cast<size_t>(width - 1) : 0;
    print_table(rows, limit);

    std::string totals = totals_text(tasks) + "; ";
    if (total_saved < 0) {
        char grown[48];
        format_bytes(-total_saved, grown, sizeof grown);
        totals += "grew by " + std::string(grown) + " in all";
    } else {
        char saved[48];
        format_bytes(total_saved, saved, sizeof saved);
        totals += std::string(saved) + " saved";
    }
    if (left_out > 0) totals += ", including " + streams_text(left_out) + " left out besides the audio";
    for (const std::string &line : wrap_text(totals.c_str(), limit > 0 ? limit : totals.size()))
        std::printf("%s\n", line.c_str());
}
