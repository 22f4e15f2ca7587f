// Ctrl-C, SIGTERM and SIGHUP during a run of jobs. A watcher thread takes
// them: the first asks the scheduler to cancel every job and clean up, after
// which the command ends by that same signal, as shells expect of a program
// stopped by one (a loop over files stops at Ctrl-C; SIGTERM gives 143).
// During a library call that cannot be interrupted (the start of a job,
// which may wait on an input that stalls), and at a second signal, the
// command ends at once.
#ifndef HUSHREEL_CLI_SIGNALS_H
#define HUSHREEL_CLI_SIGNALS_H

#include <cstdint>

// Blocks the stop signals and SIGWINCH in every thread from now on and
// starts the watcher, which also has the display read the terminal's width
// again on SIGWINCH; call before any job starts, so that worker threads inherit the
// mask. Also ignores SIGPIPE: a closed pipe on stdout must not kill the
// process mid-job, the write fails instead.
void watch_stop_signals();

// The signal that asked the run to stop, or 0.
int stop_signal();

// Sleeps for wait_ms, or until a stop signal comes.
void wait_for_stop_signal(int64_t wait_ms);

// Brackets a library call that cannot be interrupted: a stop signal during
// it ends the command at once, by that signal. Returns false, and the call
// is not to be made, when a stop signal came already.
bool begin_uninterruptible();
void end_uninterruptible();

// Ends the command by the signal that stopped the run, its default action
// restored; returns when no signal stopped it.
void end_by_stop_signal();

#endif
