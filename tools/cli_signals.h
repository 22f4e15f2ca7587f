// Ctrl-C, SIGTERM and SIGHUP. A watcher thread takes them. Until the jobs
// run (while the inputs are looked at and planned, and in a dry run), the
// first ends the command at once, by that signal, whatever call it waits
// in: nothing of its own is on disk yet. While jobs run, the first asks the
// scheduler to cancel every job and clean up, after which the command ends
// by that same signal, as shells expect of a program stopped by one (a loop
// over files stops at Ctrl-C; SIGTERM gives 143). A signal during the start
// of a job takes effect once the start has returned, since the job's worker
// may have made its output's file by then, which the cancel removes. During
// a library call that makes no file and may wait on an input that stalls
// (a probe), and at a second signal, the command ends at once.
#ifndef HUSHREEL_CLI_SIGNALS_H
#define HUSHREEL_CLI_SIGNALS_H

#include <cstdint>

// Blocks the stop signals and SIGWINCH in every thread from now on and
// starts the watcher (a stop signal then ends the command at once), which also has the display read the terminal's
// width again on SIGWINCH; call before any job starts, so that worker threads inherit the mask. Also ignores SIGPIPE: a
// closed pipe on stdout must not kill the process mid-job, the write fails instead.
void watch_stop_signals();

// From now on a stop signal asks the scheduler to cancel every job.
void begin_jobs();

// The signal that asked the run to stop, or 0.
int stop_signal();

// Sleeps for wait_ms, or until a stop signal comes.
void wait_for_stop_signal(int64_t wait_ms);

// Brackets a library call, while the jobs run, that cannot be interrupted
// and makes no file: a stop signal during it ends the command at once, by
// that signal. Returns false, and the call is not to be made, when a stop
// signal came already.
bool begin_uninterruptible();
void end_uninterruptible();

// Ends the command by the signal that stopped the run, its default action
// restored; returns when no signal stopped it.
void end_by_stop_signal();

#endif
