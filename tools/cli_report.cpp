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
        default: return "cancelled"; // or never started, when a signal stopped the run
    }
}

} // namespace

void print_result_json(const char *report) {
    clear_progress();
    std::puts(report);
    (void)std::fflush(stdout);
}

void print_strip_result(const task &t) {
    char before[48], after[48], saved[48];
    format_bytes(t.in_size, before, sizeof before);
    format_bytes(t.out_size, after, sizeof after);
    format_bytes(t.saved, saved, sizeof saved);
    const double share = t.in_size > 0 ? static_cast<double>(t.saved) * 100.0 / static_cast<double>(t.in_size) : 0.0;
    std::printf("%s\n", t.out_path.c_str());
    std::printf("  before   %s\n", before);
    std::printf("  after    %s\n", after);
    std::printf("  saved    %s (%.1f%%)\n", saved, share);
    std::printf("  elapsed  %.2f s\n", static_cast<double>(t.elapsed_ms) / 1000.0);
}

void print_summary(const std::vector<task> &tasks) {
    size_t file_width = 4, result_width = 6;
    for (const task &t : tasks) {
        file_width = std::max(file_width, std::strlen(t.in_path));
        result_width = std::max(result_width, outcome_text(t).size());
    }
    file_width = std::min<size_t>(file_width, 48);
    const int fw = static_cast<int>(file_width), rw = static_cast<int>(result_width);
    std::printf("%-*s  %-*s  %s\n", fw, "file", rw, "result", "saved");
    int done = 0, failed = 0, refused = 0, cancelled = 0;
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
        std::printf("%-*s  %-*s  %s\n", fw, t.in_path, rw, outcome_text(t).c_str(), saved);
    }
    char total[48];
    format_bytes(total_saved, total, sizeof total);
    std::printf("%zu files: %d done, %d failed, %d refused, %d cancelled; %s saved\n", tasks.size(), done, failed,
                refused, cancelled, total);
}
