// The terminal display on stderr: the progress lines of the running jobs
// below the cursor, and messages printed above them.
#ifndef HUSHREEL_CLI_DISPLAY_H
#define HUSHREEL_CLI_DISPLAY_H

#include <vector>

#include "cli_task.h"

// Draws progress lines from now on when stderr is a terminal.
void enable_progress(bool enabled);

// Removes the progress lines from the screen.
void clear_progress();

// Leaves the progress lines drawn last on screen; the next drawing goes below.
void keep_progress();

// Prints "hushreel: PATH: MESSAGE" on stderr; progress lines are redrawn
// below it later.
void note(const char *path, const char *message);

// Redraws one progress line per task, labelled with the input's file name
// when `labelled`.
void draw_progress(const std::vector<const task *> &shown, bool labelled);

#endif
