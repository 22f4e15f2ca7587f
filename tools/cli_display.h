// The terminal display on stderr: the progress lines of the running jobs
// below the cursor, and messages printed above them. Every function may be
// called from any thread: one lock orders what reaches the screen.
#ifndef HUSHREEL_CLI_DISPLAY_H
#define HUSHREEL_CLI_DISPLAY_H

#include <vector>

#include "cli_task.h"

// Draws progress lines from now on when `enabled` (stderr is a terminal).
void enable_progress(bool enabled);

// Whether inform() shows its messages: not with -q.
void show_information(bool shown);

// Reads the terminal's width, from stderr or else stdout: at start, and
// again on SIGWINCH (from any thread).
void read_terminal_width();

// The terminal's width in columns as last read, 0 when neither stderr nor
// stdout is a terminal.
int terminal_width();

// Removes the progress lines from the screen, before a line on stdout.
void clear_progress();

// Leaves the progress lines drawn last on screen; the next drawing goes below.
void keep_progress();

// Prints "hushreel: PATH: MESSAGE" on stderr, the path as a terminal can
// show it (see display_name); progress lines are redrawn below it later.
void note(const char *path, const char *message);

// The same for what a run that goes well says beside its results (a stream
// left out, a file skipped), which -q hides.
void inform(const char *path, const char *message);

// Takes a line of FFmpeg's log, shown as "hushreel: PATH: TEXT", or
// "hushreel: TEXT" when path is null. Lines are held until the next call
// below (or any other one here but abandon_display()), so that a burst of
// the same line is shown once, "(N times)"; a line that comes again after it
// was shown is counted, and the count shown by finish_display().
void show_ffmpeg_line(const char *path, const char *text);

// Shows the lines of FFmpeg's log held until now.
void show_ffmpeg_lines();

// True when a message took the progress lines away since they were drawn,
// so that they are drawn again at once rather than at the usual pace.
bool progress_erased();

// Redraws one progress line per task, labelled with the input's file name
// when `labelled`.
void draw_progress(const std::vector<const task *> &shown, bool labelled);

// Takes the progress lines away and shows what is still held back (FFmpeg's
// lines and the counts of those that came again), at the end of a run.
void finish_display();

// Takes the progress lines away and prints "hushreel: MESSAGE" when the
// command is about to end at once, from any thread; prints nothing rather
// than wait for a thread that is using the screen.
void abandon_display(const char *message);

#endif
