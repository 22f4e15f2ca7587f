// The job scheduler of the strip command: checks every task before any job
// starts, runs the jobs a few at a time, and cancels them all on SIGINT,
// SIGTERM or SIGHUP.
#ifndef HUSHREEL_CLI_JOBS_H
#define HUSHREEL_CLI_JOBS_H

#include <string>
#include <vector>

#include "cli_task.h"

// Why an input that the probe reported on cannot be opened, in FFmpeg's
// words where the report has them.
std::string open_refusal(const char *probe_report);

// Why the start refused t's job with `code`, in the words that a run and a
// dry run both say; `unopened` is open_refusal() of the input's probe.
std::string start_refusal(const task &t, int32_t code, const std::string &unopened);

// Why the start refused t's output as it refuses bad arguments, in the
// words of cp: "cannot replace 'OUT': Permission denied" (or "cannot write"
// where no file is there), the reason from the plan of the job; the
// library's own text where the plan gives none.
std::string refused_output(const task &t);

// Why t's job failed, from its error, the system's reason (empty for none)
// and the input stream that the container refused (-1 for none), with the
// container that would keep that stream.
std::string failure_words(task &t, const char *error, const char *reason, int refused_stream);

// Sets why t is not started, says it on stderr, and with `json` prints its
// JSON line; the caller sets its outcome.
void refuse_task(task &t, std::string reason, bool json);

// Marks refused, with a note (and a JSON line with `json`), each task that
// cannot run: an unreadable input, an output that must not be written, or
// whose container or folder would make the job fail; with --in-place also
// an input whose replacement would lose a stream, unless `allow_loss`, and
// one without audio is left as it is (see plan_replacement()).
void refuse_unsafe_tasks(std::vector<task> &tasks, bool force, bool allow_loss, bool json);

// Runs the waiting tasks, at most max_jobs at a time, starting the next one
// as soon as a job ends. Returns false when a signal stopped the run: every
// job was then cancelled and freed.
bool run_tasks(std::vector<task> &tasks, int max_jobs, bool batch, bool json);

#endif
