// The hushreel command: shows what a media file holds and copies video files
// without their audio, one file or a batch, with progress on a terminal.
// Built on the library's public header alone.
#include <hushreel.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli_text.h"

namespace {

constexpr int EXIT_ALL_DONE = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;
constexpr int MAX_JOBS = 4;
constexpr int64_t POLL_INTERVAL_MS = 100;
constexpr int64_t MIN_POLL_INTERVAL_MS = 2;

const char MAIN_USAGE[] = "usage: hushreel COMMAND [OPTION...] ARG...\n"
                          "\n"
                          "Removes every audio stream from video files without re-encoding anything.\n"
                          "\n"
                          "commands:\n"
                          "  probe [--json] FILE...          show a file's streams and what removing its audio saves\n"
                          "  strip [--json] [-f] IN OUT      copy IN to OUT without its audio\n"
                          "  strip -o DIR [--ext EXT] [-j N] [-f] [--json] FILE...\n"
                          "                                  the same for many files, written into DIR\n"
                          "\n"
                          "  --version   print the library's version\n"
                          "  --help      print this help; 'hushreel COMMAND --help' explains a command\n"
                          "\n"
                          "exit status: 0 every job done, 1 a file failed or was refused, 2 usage error,\n"
                          "130 interrupted (every job cancelled, no partial file left)\n";

const char PROBE_USAGE[] = "usage: hushreel probe [--json] FILE...\n"
                           "\n"
                           "Prints each FILE's container, duration, size and streams, its number of\n"
                           "audio tracks and about how much removing them would save.\n"
                           "\n"
                           "  --json   print each file's report as one line of JSON instead\n"
                           "\n"
                           "exit status: 0 every file read, 1 a file could not be read, 2 usage error\n";

const char STRIP_USAGE[] = "usage: hushreel strip [--json] [-f] IN OUT\n"
                           "       hushreel strip -o DIR [--ext EXT] [-j N] [-f] [--json] FILE...\n"
                           "\n"
                           "Copies video, subtitle and other streams packet for packet, leaving out every\n"
                           "audio stream. The output's extension chooses its container.\n"
                           "\n"
                           "  -o, --output-dir DIR  write each FILE as DIR/<its file name>\n"
                           "      --ext EXT         with -o: give each output the extension EXT (mkv, mp4...)\n"
                           "  -j, --jobs N          with -o: run up to N jobs at once, 1 to 4\n"
                           "                        (default: 4, or the number of cores if fewer)\n"
                           "  -f, --force           replace output files that exist already\n"
                           "      --json            print each job's result report as one line of JSON\n"
                           "\n"
                           "On a terminal, progress is shown on stderr. Ctrl-C, SIGTERM or SIGHUP cancels\n"
                           "every job and leaves no partial file behind.\n"
                           "\n"
                           "exit status: 0 every job done, 1 a file failed or was refused, 2 usage error,\n"
                           "130 interrupted\n";

// Set by SIGINT, SIGTERM and SIGHUP; the poll loop cancels every job when it sees it.
volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int /*signal*/) {
    g_stop_requested = 1;
}

int usage_error(const char *usage, const char *problem, const char *detail) {
    std::fprintf(stderr, "hushreel: %s%s\n\n%s", problem, detail, usage);
    return EXIT_USAGE;
}

bool is_flag(const char *arg, const char *short_name, const char *long_name) {
    return (short_name != nullptr && std::strcmp(arg, short_name) == 0) || std::strcmp(arg, long_name) == 0;
}

enum class option_match { none, found, missing_value };

// Matches argv[*i] against an option that takes a value, in the forms
// "-o VALUE", "-oVALUE", "--long VALUE" and "--long=VALUE".
option_match option_value(int argc, char **argv, int *i, const char *short_name, const char *long_name,
                          const char **value) {
    const char *arg = argv[*i];
    const size_t short_len = short_name ? std::strlen(short_name) : 0;
    const size_t long_len = std::strlen(long_name);
    if (std::strcmp(arg, long_name) == 0 || (short_name && std::strcmp(arg, short_name) == 0)) {
        if (*i + 1 >= argc) return option_match::missing_value;
        *value = argv[++*i];
        return option_match::found;
    }
    if (std::strncmp(arg, long_name, long_len) == 0 && arg[long_len] == '=') {
        *value = arg + long_len + 1;
        return option_match::found;
    }
    if (short_name && std::strncmp(arg, short_name, short_len) == 0 && arg[short_len] != '\0') {
        *value = arg + short_len;
        return option_match::found;
    }
    return option_match::none;
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char *file_name_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------- probe

void print_stream_line(const char *entry) {
    int64_t index = 0, width = 0, height = 0, bitrate = 0;
    double fps = 0;
    char type[32] = "?", codec[64] = "?";
    json_int(entry, "index", &index);
    json_string(entry, "type", type, sizeof type);
    json_string(entry, "codec", codec, sizeof codec);
    json_int(entry, "width", &width);
    json_int(entry, "height", &height);
    json_double(entry, "fps", &fps);
    json_int(entry, "bitrate", &bitrate);

    char size[48] = "", rate[32] = "", bits[32] = "";
    if (width > 0 && height > 0)
        std::snprintf(size, sizeof size, "%lldx%lld", static_cast<long long>(width), static_cast<long long>(height));
    if (std::strcmp(type, "video") == 0 && fps > 0) std::snprintf(rate, sizeof rate, "%.3f fps", fps);
    if (bitrate > 0) format_bitrate(bitrate, bits, sizeof bits);
    char line[256];
    std::snprintf(line, sizeof line, "  stream %-3lld %-9s %-12s %-10s %-12s %s", static_cast<long long>(index), type,
                  codec, size, rate, bits);
    // The padding of empty columns would leave spaces at the end of the line.
    size_t len = std::strlen(line);
    while (len > 0 && line[len - 1] == ' ')
        line[--len] = '\0';
    std::puts(line);
}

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
    for (size_t i = 0; const char *entry = json_element(streams, i); ++i)
        print_stream_line(entry);

    const char *tracks = audio_tracks == 1 ? "track" : "tracks";
    if (audio_tracks == 0) {
        std::printf("  audio      none: nothing to remove\n");
    } else if (estimate <= 0) {
        std::printf("  audio      %lld %s; their size could not be estimated\n", static_cast<long long>(audio_tracks),
                    tracks);
    } else {
        format_bytes(estimate, saved, sizeof saved);
        const double share =
            size_bytes > 0 ? static_cast<double>(estimate) * 100.0 / static_cast<double>(size_bytes) : 0.0;
        std::printf("  audio      %lld %s; removing them saves an estimated %s (%.1f%% of the file)\n",
                    static_cast<long long>(audio_tracks), tracks, saved, share);
    }
}

int command_probe(int argc, char **argv) {
    bool json = false;
    std::vector<const char *> files;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
            } else if (is_flag(arg, "-h", "--help")) {
                (void)std::fputs(PROBE_USAGE, stdout);
                return EXIT_ALL_DONE;
            } else if (std::strcmp(arg, "--json") == 0) {
                json = true;
            } else {
                return usage_error(PROBE_USAGE, "unknown option ", arg);
            }
            continue;
        }
        files.push_back(arg);
    }
    if (files.empty()) return usage_error(PROBE_USAGE, "probe needs at least one FILE", "");

    int status = EXIT_ALL_DONE;
    for (size_t i = 0; i < files.size(); ++i) {
        const char *report = hushreel_probe(files[i]);
        bool ok = false;
        json_bool(report, "ok", &ok);
        if (json) std::puts(report);
        if (!ok) {
            char error[512] = "unreadable report";
            json_string(report, "error", error, sizeof error);
            (void)std::fflush(stdout);
            std::fprintf(stderr, "hushreel: %s: %s\n", files[i], error);
            status = EXIT_SOME_FAILED;
            continue;
        }
        if (!json) {
            if (i > 0) std::putchar('\n');
            print_probe_summary(files[i], report);
        }
    }
    return status;
}

// ---------------------------------------------------------------- strip

enum class outcome { waiting, running, done, failed, refused, cancelled };

struct task {
    const char *in_path = nullptr;
    std::string out_path;
    outcome result = outcome::waiting;
    int32_t id = -1;
    int64_t started_ms = 0;
    std::string progress_json; // the latest progress report while it runs
    std::string reason;        // why it was refused or failed
    int64_t in_size = 0;
    int64_t out_size = 0;
    int64_t saved = 0;
    int64_t elapsed_ms = 0;
};

// The progress lines drawn on stderr below the cursor, when it is a terminal.
struct progress_area {
    bool enabled = false;
    int lines = 0;
};

progress_area g_progress;

void clear_progress() {
    if (g_progress.lines == 0) return;
    std::fprintf(stderr, "\x1b[%dA\r\x1b[J", g_progress.lines);
    g_progress.lines = 0;
}

// Prints a message on stderr; progress lines are redrawn below it later.
void note(const char *path, const char *message) {
    clear_progress();
    (void)std::fflush(stdout);
    std::fprintf(stderr, "hushreel: %s: %s\n", path, message);
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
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

const char *start_code_text(int32_t code) {
    switch (code) {
        case HUSHREEL_ERR_ARGS: return "bad path: empty, longer than 1198 bytes, or the output of another job";
        case HUSHREEL_ERR_BUSY: return "all four job slots are busy";
        case HUSHREEL_ERR_OPEN: return "cannot open input, or read its streams";
        case HUSHREEL_ERR_THREAD: return "cannot start a worker thread";
        case HUSHREEL_ERR_NO_VIDEO: return "input has no video stream";
        case HUSHREEL_ERR_NO_AUDIO: return "input has no audio stream: nothing to remove";
        default: return "refused by the library";
    }
}

// Why the task must not start, checked for every task before any job
// starts; null when it may.
const char *refusal_before_start(const std::vector<task> &tasks, size_t index, bool force) {
    const task &t = tasks[index];
    for (size_t earlier = 0; earlier < index; ++earlier)
        if (tasks[earlier].out_path == t.out_path) return "another input has the same output file";
    struct stat folder {};
    if (stat(folder_of(t.out_path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return "output directory does not exist";
    struct stat out {};
    if (stat(t.out_path.c_str(), &out) != 0) return nullptr;
    struct stat in {};
    if (stat(t.in_path, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return "output is the input file";
    return force ? nullptr : "output file exists (use -f to replace it)";
}

void start_task(task &t) {
    const int32_t id = hushreel_start(t.in_path, t.out_path.c_str());
    if (id < 0) {
        t.result = outcome::refused;
        t.reason = start_code_text(id);
        note(t.in_path, t.reason.c_str());
        return;
    }
    t.id = id;
    t.result = outcome::running;
    t.started_ms = monotonic_ms();
    t.progress_json = hushreel_progress(id);
}

// Takes the latest progress of a running job; when the job has ended, also
// its result, and frees it. Returns true when the job has ended.
bool poll_task(task &t, bool json) {
    const int32_t state = hushreel_status(t.id);
    t.progress_json = hushreel_progress(t.id);
    if (state < HUSHREEL_STATE_DONE) return false;
    const char *report = hushreel_result(t.id);
    if (state == HUSHREEL_STATE_DONE) {
        t.result = outcome::done;
        json_int(report, "in_size_bytes", &t.in_size);
        json_int(report, "out_size_bytes", &t.out_size);
        json_int(report, "bytes_saved", &t.saved);
        json_int(report, "elapsed_ms", &t.elapsed_ms);
    } else if (state == HUSHREEL_STATE_FAILED) {
        t.result = outcome::failed;
        char error[512] = "unknown error";
        json_string(report, "error", error, sizeof error);
        t.reason = error;
    } else {
        t.result = outcome::cancelled;
    }
    if (json) {
        clear_progress();
        std::puts(report);
        (void)std::fflush(stdout);
    }
    hushreel_free(t.id);
    t.id = -1;
    if (t.result == outcome::failed) note(t.in_path, t.reason.c_str());
    return true;
}

// How long to sleep before the next poll: the usual interval, but no longer
// than the soonest that a running job may end, so that a finished job is seen
// within milliseconds rather than up to a whole interval later (the start of a
// batch's next job and the command's exit wait on it). A job's end is
// foreseen from the share of its media copied in the time it has run, and a
// wait is never longer than the job has run, so the waits of a short job grow
// from a few milliseconds; past the media's duration they stay short but grow
// with the job.
int64_t poll_wait_ms(const std::vector<task> &tasks) {
    const int64_t now = monotonic_ms();
    int64_t wait = POLL_INTERVAL_MS;
    for (const task &t : tasks) {
        if (t.result != outcome::running) continue;
        const int64_t ran = now - t.started_ms;
        int64_t processed = 0;
        int64_t total = 0;
        json_int(t.progress_json.c_str(), "processed_ms", &processed);
        json_int(t.progress_json.c_str(), "total_ms", &total);
        int64_t left = ran; // no progress yet, or a foresight that its set-up time inflates
        if (processed > 0 && total > processed) {
            left =
                std::min(left, static_cast<int64_t>(static_cast<double>(ran) * static_cast<double>(total - processed) /
                                                    static_cast<double>(processed)));
        } else if (processed > 0) {
            left = ran / 16; // the trailer, or timestamps that start late
        }
        wait = std::min(wait, left);
    }
    return std::max(wait, MIN_POLL_INTERVAL_MS);
}

// Sleeps until the next poll. The stop signals are blocked outside this
// wait, so the worker threads (which inherit the mask) never take them and
// the main thread sees them only here, where it wakes at once.
void wait_interval(const sigset_t &wait_mask, int64_t wait_ms) {
    const timespec interval{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000 * 1000};
    ppoll(nullptr, 0, &interval, &wait_mask);
}

// Runs the tasks, at most max_jobs at a time, starting the next one as soon
// as a job ends. Returns false when a signal stopped the run: every job was
// then cancelled and freed.
bool run_tasks(std::vector<task> &tasks, int max_jobs, bool batch, bool json) {
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A closed pipe on stdout must not kill the process mid-job and leave a
    // temporary file behind: the write fails instead and the jobs finish.
    (void)signal(SIGPIPE, SIG_IGN);

    size_t next = 0;
    int running = 0;
    std::vector<const task *> shown;
    int64_t drawn_ms = monotonic_ms() - POLL_INTERVAL_MS; // the first pass draws
    for (;;) {
        while (!g_stop_requested && running < max_jobs && next < tasks.size()) {
            task &t = tasks[next++];
            if (t.result != outcome::waiting) continue;
            start_task(t);
            if (t.result == outcome::running) ++running;
        }
        if (g_stop_requested || running == 0) break;
        // Polls come faster near a job's end; the lines are redrawn at the
        // usual pace.
        if (monotonic_ms() - drawn_ms >= POLL_INTERVAL_MS) {
            shown.clear();
            for (const task &t : tasks)
                if (t.result == outcome::running) shown.push_back(&t);
            draw_progress(shown, batch);
            drawn_ms = monotonic_ms();
        }
        wait_interval(wait_mask, poll_wait_ms(tasks));
        for (task &t : tasks)
            if (t.result == outcome::running && poll_task(t, json)) --running;
        if (!batch && tasks[0].result == outcome::done) {
            // One job: leave its final line on screen.
            draw_progress({tasks.data()}, false);
            g_progress.lines = 0;
        }
    }
    if (!g_stop_requested) {
        clear_progress();
        return true;
    }

    // Ask every job to stop first, so that they wind down together.
    for (const task &t : tasks)
        if (t.result == outcome::running) hushreel_cancel(t.id);
    for (task &t : tasks) {
        if (t.result == outcome::running) {
            hushreel_free(t.id);
            t.id = -1;
        }
        if (t.result == outcome::running || t.result == outcome::waiting) t.result = outcome::cancelled;
    }
    clear_progress();
    std::fprintf(stderr, "hushreel: interrupted: every job cancelled, no partial output left\n");
    return false;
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

std::string outcome_text(const task &t) {
    switch (t.result) {
        case outcome::done: return "done";
        case outcome::failed: return "failed: " + t.reason;
        case outcome::refused: return "refused: " + t.reason;
        default: return "cancelled"; // or never started, when a signal stopped the run
    }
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

int default_jobs() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores >= 1 && cores < MAX_JOBS ? static_cast<int>(cores) : MAX_JOBS;
}

void add_task(std::vector<task> &tasks, const char *in_path, std::string out_path) {
    task &t = tasks.emplace_back();
    t.in_path = in_path;
    t.out_path = std::move(out_path);
}

std::string batch_output_path(const char *out_dir, const char *in_path, const char *ext) {
    std::string name = file_name_of(in_path);
    if (ext) {
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.erase(dot);
        name += '.';
        name += ext[0] == '.' ? ext + 1 : ext;
    }
    std::string path = out_dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

int command_strip(int argc, char **argv) {
    bool json = false, force = false;
    const char *out_dir = nullptr, *ext = nullptr, *jobs_text = nullptr;
    std::vector<const char *> files;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        if (is_flag(arg, "-h", "--help")) {
            (void)std::fputs(STRIP_USAGE, stdout);
            return EXIT_ALL_DONE;
        }
        if (std::strcmp(arg, "--json") == 0) {
            json = true;
            continue;
        }
        if (is_flag(arg, "-f", "--force")) {
            force = true;
            continue;
        }
        option_match match = option_value(argc, argv, &i, "-o", "--output-dir", &out_dir);
        if (match == option_match::none) match = option_value(argc, argv, &i, nullptr, "--ext", &ext);
        if (match == option_match::none) match = option_value(argc, argv, &i, "-j", "--jobs", &jobs_text);
        if (match == option_match::missing_value) return usage_error(STRIP_USAGE, "missing value for ", arg);
        if (match == option_match::none) return usage_error(STRIP_USAGE, "unknown option ", arg);
    }

    int max_jobs = default_jobs();
    if (jobs_text) {
        char *end = nullptr;
        const long value = std::strtol(jobs_text, &end, 10);
        if (*jobs_text == '\0' || *end != '\0' || value < 1 || value > MAX_JOBS)
            return usage_error(STRIP_USAGE, "-j takes a number from 1 to 4, not ", jobs_text);
        max_jobs = static_cast<int>(value);
    }
    if (ext && *(ext[0] == '.' ? ext + 1 : ext) == '\0') return usage_error(STRIP_USAGE, "--ext needs a name", "");

    std::vector<task> tasks;
    const bool batch = out_dir != nullptr;
    if (batch) {
        if (*out_dir == '\0') return usage_error(STRIP_USAGE, "-o needs a directory", "");
        if (files.empty()) return usage_error(STRIP_USAGE, "strip -o DIR needs at least one FILE", "");
        for (const char *file : files)
            add_task(tasks, file, batch_output_path(out_dir, file, ext));
    } else {
        if (ext || jobs_text) return usage_error(STRIP_USAGE, "--ext and -j go with -o DIR", "");
        if (files.size() != 2) return usage_error(STRIP_USAGE, "strip needs IN and OUT, or -o DIR and FILEs", "");
        add_task(tasks, files[0], files[1]);
    }

    g_progress.enabled = isatty(STDERR_FILENO) == 1;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (const char *refusal = refusal_before_start(tasks, i, force)) {
            tasks[i].result = outcome::refused;
            tasks[i].reason = refusal;
            note(tasks[i].in_path, refusal);
        }
    }

    const bool finished = run_tasks(tasks, max_jobs, batch, json);
    if (!json) {
        if (batch)
            print_summary(tasks);
        else if (tasks[0].result == outcome::done)
            print_strip_result(tasks[0]);
    }
    if (!finished) return EXIT_INTERRUPTED;
    const bool all_done =
        std::all_of(tasks.begin(), tasks.end(), [](const task &t) { return t.result == outcome::done; });
    return all_done ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
}

int run_command(int argc, char **argv) {
    if (argc < 2) return usage_error(MAIN_USAGE, "no command given", "");
    const char *command = argv[1];
    if (std::strcmp(command, "--version") == 0) {
        std::printf("%s\n", hushreel_version());
        return EXIT_ALL_DONE;
    }
    if (is_flag(command, "-h", "--help") || std::strcmp(command, "help") == 0) {
        (void)std::fputs(MAIN_USAGE, stdout);
        return EXIT_ALL_DONE;
    }
    if (std::strcmp(command, "probe") == 0) return command_probe(argc, argv);
    if (std::strcmp(command, "strip") == 0) return command_strip(argc, argv);
    return usage_error(MAIN_USAGE, "unknown command ", command);
}

} // namespace

int main(int argc, char **argv) {
    const int status = run_command(argc, argv);
    // Every write to stdout is checked here at once (its error flag stays
    // set): output lost to a full disk or a closed pipe must not look done.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "hushreel: cannot write to standard output\n");
        return status == EXIT_ALL_DONE ? EXIT_SOME_FAILED : status;
    }
    return status;
}
