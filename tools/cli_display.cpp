// The terminal display; see cli_display.h.
#include "cli_display.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "cli_text.h"

namespace {

constexpr size_t MAX_LABEL_COLUMNS = 32;

// What is on stderr below the last message: the progress lines, when it is
// a terminal.
struct screen {
    bool progress = false;
    int progress_lines = 0;
    bool erased = false; // lines were drawn and taken away since
};

// A line of FFmpeg's log, held until the main thread next draws, so that a
// burst of the same line is shown once with its count.
struct held_line {
    std::string line;
    std::string text;   // FFmpeg's words alone
    bool named = false; // the line names its file
    int count = 0;      // times it came
    int shown = 0;      // the count shown with it; 0 while held
};

// Lines past this many distinct ones are shown as they come, uncounted.
constexpr size_t MAX_HELD_LINES = 256;

std::mutex g_screen_lock;
screen g_screen;
std::vector<held_line> g_held;
std::atomic<int> g_columns{0};
std::atomic<bool> g_informing{true};

// The columns of the progress lines: the terminal's, or 80 when it says none.
int terminal_columns() {
    const int columns = terminal_width();
    return columns > 0 ? columns : 80;
}

// The callers below hold g_screen_lock.

void erase_progress() {
    if (g_screen.progress_lines == 0) return;
    std::fprintf(stderr, "\x1b[%dA\r\x1b[J", g_screen.progress_lines);
    g_screen.progress_lines = 0;
    g_screen.erased = true;
}

// Prints a line of the command's own above the progress lines.
void print_line(const std::string &line) {
    erase_progress();
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The line with its count when it came more than once: " (N times)", or
// with `in_all`, " (N times in all)".
void print_counted(const held_line &held, bool in_all) {
    if (held.count == 1) {
        print_line(held.line);
        return;
    }
    print_line(held.line + " (" + std::to_string(held.count) + (in_all ? " times in all)" : " times)"));
}

// Shows the lines held since the last call, each once with its count.
void show_held_lines() {
    for (held_line &held : g_held) {
        if (held.shown > 0) continue;
        print_counted(held, false);
        held.shown = held.count;
    }
}

std::string message_line(const char *path, const char *message) {
    std::string line = "hushreel: ";
    if (path) {
        line += display_name(path);
        line += ": ";
    }
    return line + message;
}

} // namespace

void show_information(bool shown) {
    g_informing.store(shown);
}

void read_terminal_width() {
    winsize size{};
    int columns = 0;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        columns = size.ws_col;
    g_columns.store(columns);
}

int terminal_width() {
    return g_columns.load();
}

void enable_progress(bool enabled) {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    g_screen.progress = enabled;
}

void clear_progress() {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    show_held_lines();
    erase_progress();
}

void keep_progress() {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    g_screen.progress_lines = 0;
}

void note(const char *path, const char *message) {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    show_held_lines();
    print_line(message_line(path, message));
}

void inform(const char *path, const char *message) {
    if (g_informing.load()) note(path, message);
}

void show_ffmpeg_line(const char *path, const char *text) {
    std::string line = message_line(path, text);
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    for (held_line &held : g_held) {
        if (held.line == line) {
            ++held.count;
            return;
        }
        // A job reads its input again where its start read it (and named
        // it): the same words without a file add nothing.
        if (!path && held.named && held.text == text) return;
    }
    if (g_held.size() == MAX_HELD_LINES) {
        print_line(line);
        return;
    }
    g_held.push_back({std::move(line), text, path != nullptr, 1, 0});
}

void show_ffmpeg_lines() {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    show_held_lines();
}

bool progress_erased() {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    return g_screen.erased;
}

void draw_progress(const std::vector<const task *> &shown, bool labelled) {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    show_held_lines();
    if (!g_screen.progress) return;
    const int columns = terminal_columns();
    const int64_t now = monotonic_ms();
    // One label width for every line, so that the bars line up.
    size_t label_columns = 0;
    if (labelled) {
        for (const task *t : shown)
            label_columns = std::max(label_columns, text_columns(display_name(file_name_of(t->in_path)).c_str()));
        label_columns = std::min({label_columns, MAX_LABEL_COLUMNS, static_cast<size_t>(columns / 3)});
    }
    std::string text;
    if (g_screen.progress_lines > 0) text += "\x1b[" + std::to_string(g_screen.progress_lines) + "A";
    for (const task *t : shown) {
        const char *report = t->progress_json.c_str();
        progress_sample sample{};
        json_double(report, "percent", &sample.percent);
        json_int(report, "processed_ms", &sample.processed_ms);
        json_int(report, "total_ms", &sample.total_ms);
        json_int(report, "packets", &sample.packets);
        sample.wall_ms = now - t->started_ms;
        char line[1024];
        const std::string label = display_name(file_name_of(t->in_path));
        draw_progress_line(labelled ? label.c_str() : nullptr, label_columns, sample, columns, line, sizeof line);
        text += "\r";
        text += line;
        text += "\x1b[K\n";
    }
    text += "\x1b[J";
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
    g_screen.progress_lines = static_cast<int>(shown.size());
    g_screen.erased = false;
}

void finish_display() {
    const std::lock_guard<std::mutex> hold(g_screen_lock);
    show_held_lines();
    erase_progress();
    // The lines that came again after they were shown, with their count;
    // not those that came just once more each time, as a job's own read of
    // its input repeats what its start read.
    for (held_line &held : g_held) {
        if (held.count > 2 * held.shown) print_counted(held, true);
        held.shown = held.count;
    }
}

void abandon_display(const char *message) {
    // Whoever holds the lock may be stuck writing to stderr (a terminal on
    // hold, a full pipe): then the command ends without a word.
    const std::unique_lock<std::mutex> hold(g_screen_lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    erase_progress();
    std::fprintf(stderr, "hushreel: %s\n", message);
}
