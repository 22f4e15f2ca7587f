// The terminal display; see cli_display.h.
#include "cli_display.h"

#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli_text.h"

namespace {

// The progress lines drawn on stderr below the cursor, when it is a terminal.
struct progress_area {
    bool enabled = false;
    int lines = 0;
};

progress_area g_progress;

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

} // namespace

void enable_progress(bool enabled) {
    g_progress.enabled = enabled;
}

void clear_progress() {
    if (g_progress.lines == 0) return;
    std::fprintf(stderr, "\x1b[%dA\r\x1b[J", g_progress.lines);
    g_progress.lines = 0;
}

void keep_progress() {
    g_progress.lines = 0;
}

void note(const char *path, const char *message) {
    clear_progress();
    (void)std::fflush(stdout);
    std::fprintf(stderr, "hushreel: %s: %s\n", path, message);
}

void draw_progress(const std::vector<const task *> &shown, bool labelled) {
    if (!g_progress.enabled) return;
    const int columns = terminal_columns();
    const int64_t now = monotonic_ms();
    std::string text;
    if (g_progress.lines > 0) text += "\x1b[" + std::to_string(g_progress.lines) + "A";
    for (const task *t : shown) {
        const char *report = t->progress_json.c_str();
        progress_sample sample{};
        json_double(report, "percent", &sample.percent);
        json_int(report, "processed_ms", &sample.processed_ms);
        json_int(report, "total_ms", &sample.total_ms);
        json_int(report, "packets", &sample.packets);
        sample.wall_ms = now - t->started_ms;
        char line[512];
        draw_progress_line(labelled ? file_name_of(t->in_path) : nullptr, sample, columns, line, sizeof line);
        text += "\r";
        text += line;
        text += "\x1b[K\n";
    }
    text += "\x1b[J";
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
    g_progress.lines = static_cast<int>(shown.size());
}
