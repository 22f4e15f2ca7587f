// The job scheduler; see cli_jobs.h.
#include "cli_jobs.h"

#include <hushreel.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cli_advice.h"
#include "cli_containers.h"
#include "cli_display.h"
#include "cli_in_place.h"
#include "cli_inputs.h"
#include "cli_log.h"
#include "cli_report.h"
#include "cli_rerun.h"
#include "cli_signals.h"
#include "cli_text.h"
#include "cli_verify.h"

namespace {

constexpr int64_t POLL_INTERVAL_MS = 100;
constexpr int64_t MIN_POLL_INTERVAL_MS = 2;

// An input that is not a file, in the probe's words, and why that matters.
const char NOT_A_FILE_INPUT[] = "not a regular file or block device: a FIFO, socket or terminal could stall the "
                                "copy; name a file";
const char MULTI_FILE_REFUSAL[] = "HLS, DASH, segment and image-sequence outputs write many files and are not "
                                  "supported: write .ts or .mp4 and segment that";

// Why no container can be chosen for the output, as libavformat chooses it
// from the name; empty when one can.
std::string unknown_container(const std::string &out_path) {
    if (av_guess_format(nullptr, out_path.c_str(), nullptr) != nullptr) return {};
    const std::string ext = file_extension_of(out_path.c_str());
    const std::string what =
        ext.empty() ? "output name has no extension to choose its container" : "unknown output container '" + ext + "'";
    return what + ": try .mkv, .mp4, .mov, .webm or .ts";
}

// Why the output's folder cannot take a new file, in the system's words;
// empty when it can. A folder that -r makes before the run is judged by the
// nearest folder above it that exists.
std::string unwritable_folder(const task &t) {
    std::string folder = folder_of(t.out_path);
    while (t.folder_pending && folder != "." && folder != "/" && access(folder.c_str(), F_OK) != 0 && errno == ENOENT)
        folder = folder_of(folder);
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        errno = ENOTDIR;
    else if (access(folder.c_str(), W_OK | X_OK) == 0)
        return {};
    return "cannot write in " + folder + ": " + system_reason(errno);
}

// Why the input cannot be read, in the system's words; empty when it can.
// A FIFO, socket or terminal is refused as the library's start refuses it:
// its reads could wait for ever.
std::string unreadable_input(const char *in_path) {
    // Without O_NONBLOCK, opening a FIFO would wait for its writer.
    const int fd = open(in_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_reason(errno);
    struct stat info {};
    const int looked = fstat(fd, &info);
    const int error = errno;
    (void)close(fd);
    if (looked != 0) return unexamined(error);
    if (S_ISDIR(info.st_mode)) return "is a folder (use -r to copy the media files in it)";
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return NOT_A_FILE_INPUT;
    return {};
}

// Why the task must not start, checked for every task before any job
// starts; empty when it may.
std::string refusal_before_start(const std::vector<task> &tasks, size_t index, bool force) {
    const task &t = tasks[index];
    if (!t.unreadable.empty()) return t.unreadable;
    std::string why = unreadable_input(t.in_path);
    if (!why.empty()) return why;
    for (size_t earlier = 0; earlier < index; ++earlier)
        if (tasks[earlier].out_path == t.out_path) return "another input has the same output file";
    why = unknown_container(t.out_path);
    if (!why.empty()) return why;
    why = unwritable_folder(t);
    if (!why.empty()) return why;
    struct stat out {};
    if (stat(t.out_path.c_str(), &out) != 0)
        return names_no_file(errno) ? std::string() : "cannot look at " + t.out_path + ": " + system_reason(errno);
    struct stat in {};
    if (stat(t.in_path, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return "output is the input file";
    // A done output is renamed over what is there: never over a device.
    if (!S_ISREG(out.st_mode)) return "output is not a regular file (a device, FIFO or socket): name a file";
    return force || t.update ? std::string() : "output file exists (use -f to replace it)";
}

// The probe's words for why a start could not open an input. The probe may
// wait on an input that stalls: a stop signal meanwhile ends the command at
// once.
std::string refusal_of_unopened(const char *in_path) {
    if (!begin_uninterruptible()) return {};
    std::string words = open_refusal(quiet_probe(in_path));
    end_uninterruptible();
    return words;
}

// Starts the task's job, unless a stop signal came first. One during the
// start takes effect once the start has returned: the run then cancels the
// job, which removes what its worker has made.
void start_task(task &t, bool json) {
    if (!t.replaced_path.empty()) {
        std::string failure = prepare_copy(t);
        if (!failure.empty()) {
            t.result = outcome::refused;
            refuse_task(t, std::move(failure), json);
            return;
        }
    }
    if (stop_signal() != 0) return;
    name_output(t.out_path, t.replaced_path.empty() ? t.out_path.c_str() : t.in_path);
    begin_input_scope(t.in_path, true);
    const int32_t expected = expect_job(t.in_path);
    // Where an input without audio is copied as it is, the start is first
    // asked to refuse one, so that the command knows to say so without a
    // look of its own at the input; the second start's lines repeat the
    // first's.
    int32_t id = hushreel_start_with(t.in_path, t.out_path.c_str(), t.start_options & ~HUSHREEL_ALLOW_NO_AUDIO);
    if (id == HUSHREEL_ERR_NO_AUDIO && (t.start_options & HUSHREEL_ALLOW_NO_AUDIO) != 0) {
        t.without_audio = true;
        begin_input_scope(t.in_path, false);
        id = hushreel_start_with(t.in_path, t.out_path.c_str(), t.start_options);
    }
    settle_job(expected, id);
    // After the start's read, which renews the access time on a relatime
    // mount: the output takes the times that the input keeps.
    note_input_times(t);
    end_input_scope();
    const std::string unopened = id == HUSHREEL_ERR_OPEN ? refusal_of_unopened(t.in_path) : std::string();
    if (id < 0) {
        t.result = id == HUSHREEL_ERR_NO_AUDIO ? outcome::no_audio : outcome::refused;
        refuse_task(t, start_refusal(t, id, unopened), json);
        return;
    }
    t.id = id;
    t.result = outcome::running;
    t.started_ms = monotonic_ms();
    t.progress_json = hushreel_progress(id);
}

// A done output takes its input's times (with --in-place the copy takes
// them before it replaces the input).
void date_done_output(const task &t) {
    if (t.result != outcome::done || !t.replaced_path.empty() || !t.keep_times) return;
    const std::string failure = date_output(t);
    if (!failure.empty()) note(t.out_path.c_str(), ("done, but its times are not the input's: " + failure).c_str());
}

// With --in-place, a done copy replaces its input.
void finish_in_place(task &t) {
    if (t.result != outcome::done || t.replaced_path.empty()) return;
    std::string failure = replace_input(t);
    if (!failure.empty()) {
        t.result = outcome::failed;
        t.reason = std::move(failure);
    }
}
// Reads the streams that a done job's output left out.
void read_dropped_streams(task &t, const char *report) {
    const char *list = json_member(report, "dropped_streams");
    for (size_t i = 0; const char *entry = json_element(list, i); ++i) {
        int64_t index = -1;
        if (std::from_chars(entry, entry + std::strlen(entry), index).ec == std::errc{})
            t.dropped.push_back(static_cast<int>(index));
    }
    json_int(report, "dropped_more", &t.dropped_unlisted);
}

// A failed job's error, with why (the system's words, or the stream that its
// container refused). A job that failed after naming its output (its folder
// could not be flushed) left it: with --in-place that is the hidden copy,
// which goes, and the input stays as it was.
void read_failure(task &t, const char *report) {
    char error[512] = "unknown error", reason[256] = "";
    json_string(report, "error", error, sizeof error);
    json_string(report, "reason", reason, sizeof reason);
    bool output_left = false;
    json_bool(report, "output_left", &output_left);
    if (output_left && !t.replaced_path.empty()) {
        (void)unlink(t.out_path.c_str());
        t.reason = "the copy's folder could not be flushed";
        if (*reason != '\0') t.reason += std::string(" (") + reason + ")";
        t.reason += ": copy removed, file left as it was";
        return;
    }
    const char *difference = json_member(report, "difference");
    if (difference) {
        t.reason = std::string(error) + ": " + describe_difference(difference);
        if (*reason != '\0') t.reason += std::string(" (") + reason + ")";
        if (!t.replaced_path.empty()) t.reason += "; the file is left as it was";
        return;
    }
    int64_t refused = -1;
    json_int(report, "refused_stream", &refused);
    t.reason = failure_words(t, error, reason, static_cast<int>(refused));
}

void note_dropped_streams(task &t) {
    for (const int index : t.dropped)
        inform(t.in_path,
               describe_left_out(input_streams(t), index, t.out_path.c_str(), container_keeping(t, index)).c_str());
    if (t.dropped_unlisted > 0) {
        const std::string more = std::to_string(t.dropped_unlisted) + " more streams left out";
        inform(t.in_path, more.c_str());
    }
}

// Takes the latest progress of a running job; when the job has ended, also
// its result, and frees it. Returns true when the job has ended.
bool poll_task(task &t, bool json) {
    const int32_t state = hushreel_status(t.id);
    if (output_lines_wait(t.out_path)) number_output_streams(t.out_path, input_streams(t));
    t.progress_json = hushreel_progress(t.id);
    if (state < HUSHREEL_STATE_DONE) return false;
    const char *report = hushreel_result(t.id);
    if (state == HUSHREEL_STATE_DONE) {
        t.result = outcome::done;
        json_int(report, "in_size_bytes", &t.in_size);
        json_int(report, "out_size_bytes", &t.out_size);
        json_int(report, "elapsed_ms", &t.elapsed_ms);
        // Negative when the output is the larger: the library's figure stops at 0.
        t.saved = t.in_size - t.out_size;
        read_dropped_streams(t, report);
        // What is said of them comes from the input, which an in-place copy
        // is about to replace.
        if (!t.dropped.empty()) {
            (void)input_streams(t);
            (void)container_keeping(t, t.dropped[0]);
        }
    } else if (state == HUSHREEL_STATE_FAILED) {
        t.result = outcome::failed;
        read_failure(t, report);
    } else {
        t.result = outcome::cancelled;
    }
    date_done_output(t);
    finish_in_place(t);
    if (json) print_result_json(t, report);
    hushreel_free(t.id);
    forget_job(t.id);
    t.id = -1;
    if (t.result == outcome::failed) note(t.in_path, t.reason.c_str());
    if (t.result == outcome::done && input_looked_truncated(t.in_path))
        inform(t.in_path, "the input looks truncated; the output holds what could be read");
    if (t.result == outcome::done && t.without_audio) inform(t.in_path, NO_AUDIO_COPIED);
    note_dropped_streams(t);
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

// Asks every job to stop first, so that they wind down together, then frees
// them; tasks whose turn had not come are marked not started.
void cancel_every_job(std::vector<task> &tasks) {
    for (const task &t : tasks)
        if (t.result == outcome::running) hushreel_cancel(t.id);
    for (task &t : tasks) {
        if (t.result == outcome::running) {
            hushreel_free(t.id);
            forget_job(t.id);
            t.id = -1;
            t.result = outcome::cancelled;
        }
        if (t.result == outcome::waiting) t.result = outcome::not_started;
    }
}

} // namespace

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string start_refusal(const task &t, int32_t code, const std::string &unopened) {
    if (code == HUSHREEL_ERR_OPEN) return unopened;
    if (code == HUSHREEL_ERR_NO_AUDIO && !t.replaced_path.empty()) return NO_AUDIO_KEPT;
    if (code == HUSHREEL_ERR_ARGS && is_multi_file_output(t.out_path.c_str())) return MULTI_FILE_REFUSAL;
    if (code == HUSHREEL_ERR_ARGS) return refused_output(t);
    return hushreel_errstr(code);
}

std::string refused_output(const task &t) {
    // The plan says why the output cannot be used where the system did.
    char reason[256] = "";
    if (!json_string(quiet_plan(t.in_path, t.out_path.c_str(), t.start_options), "reason", reason, sizeof reason))
        return hushreel_errstr(HUSHREEL_ERR_ARGS);
    const std::string &out = t.replaced_path.empty() ? t.out_path : t.replaced_path;
    struct stat info {};
    const bool exists = lstat(out.c_str(), &info) == 0;
    return std::string(exists ? "cannot replace '" : "cannot write '") + out + "': " + reason;
}

std::string failure_words(task &t, const char *error, const char *reason, int refused_stream) {
    // The library's words for a job that found no packet to copy, in the
    // command's.
    if (std::strcmp(error, "no packet copied") == 0)
        return t.replaced_path.empty()
                   ? "no packet copied: the input holds no data of the streams kept, so nothing was written"
                   : "no packet copied: the input holds no data of the streams kept; it is left as it is";
    std::string words = error;
    if (*reason != '\0') words += std::string(": ") + reason;
    if (refused_stream < 0) return words;
    // In place, a stream left out without --strict is still refused unless
    // --drop-unstorable: no hint that says otherwise.
    const bool strict = (t.start_options & HUSHREEL_DROP_UNSTORABLE) == 0 && t.replaced_path.empty();
    return words + ": " +
           describe_refused(input_streams(t), refused_stream, t.out_path.c_str(), container_keeping(t, refused_stream),
                            strict);
}

std::string open_refusal(const char *probe_report) {
    char error[512] = "";
    json_string(probe_report, "error", error, sizeof error);
    const char *reason = std::strncmp(error, "open: ", 6) == 0 ? error + 6 : error;
    std::string text = hushreel_errstr(HUSHREEL_ERR_OPEN);
    return *reason != '\0' ? text + ": " + reason : text;
}

void refuse_task(task &t, std::string reason, bool json) {
    t.reason = std::move(reason);
    // A file without audio is already what the user asked for.
    if (t.result == outcome::no_audio || t.result == outcome::up_to_date)
        inform(t.in_path, t.reason.c_str());
    else
        note(t.in_path, t.reason.c_str());
    if (json) print_refusal_json(t);
}

void refuse_unsafe_tasks(std::vector<task> &tasks, bool force, bool allow_loss, bool json) {
    for (size_t i = 0; i < tasks.size(); ++i) {
        task &t = tasks[i];
        std::string refusal = refusal_before_start(tasks, i, force);
        outcome instead = refusal.empty() ? outcome::waiting : outcome::refused;
        if (instead == outcome::waiting && t.update && output_up_to_date(t.in_path, t.out_path)) {
            instead = outcome::up_to_date;
            refusal = "up to date";
        }
        if (instead == outcome::waiting && !t.replaced_path.empty())
            instead = plan_replacement(t, allow_loss, &refusal);
        if (instead == outcome::waiting) continue;
        t.result = instead;
        refuse_task(t, std::move(refusal), json);
    }
}

bool run_tasks(std::vector<task> &tasks, int max_jobs, bool batch, bool json) {
    begin_jobs();
    size_t next = 0;
    int running = 0;
    std::vector<const task *> shown;
    int64_t drawn_ms = monotonic_ms() - POLL_INTERVAL_MS; // the first pass draws
    for (;;) {
        while (!stop_signal() && running < max_jobs && next < tasks.size()) {
            task &t = tasks[next++];
            if (t.result != outcome::waiting) continue;
            start_task(t, json);
            if (t.result == outcome::running) ++running;
        }
        if (stop_signal() || running == 0) break;
        // Polls come faster near a job's end; the lines are redrawn at the
        // usual pace.
        if (monotonic_ms() - drawn_ms >= POLL_INTERVAL_MS || progress_erased()) {
            shown.clear();
            for (const task &t : tasks)
                if (t.result == outcome::running) shown.push_back(&t);
            draw_progress(shown, batch);
            drawn_ms = monotonic_ms();
        }
        wait_for_stop_signal(poll_wait_ms(tasks));
        for (task &t : tasks)
            if (t.result == outcome::running && poll_task(t, json)) --running;
        if (!batch && tasks[0].result == outcome::done) {
            // One job: leave its final line on screen.
            draw_progress({tasks.data()}, false);
            keep_progress();
        }
    }
    if (!stop_signal()) {
        finish_display();
        return true;
    }

    cancel_every_job(tasks);
    finish_display();
    std::fprintf(stderr, "hushreel: interrupted: every job cancelled, no partial output left\n");
    return false;
}
