// Replacing inputs in place: the copy is written under a hidden name beside
// the input (the library never writes over its own input), then renamed over
// it once done, with the input's mode, owner and times.
#ifndef HUSHREEL_CLI_IN_PLACE_H
#define HUSHREEL_CLI_IN_PLACE_H

#include <string>

#include "cli_task.h"

// Makes t replace its input: t.replaced_path gets the file that the copy
// will replace (a symbolic link's target, so that the link stays a link) and
// t.out_path a template of the copy's name beside it,
// ".NAME.hushreel-XXXXXX.EXT", whose extension keeps the container.
void plan_in_place(task &t);

// Picks a name for the copy from the template in t.out_path, which then
// holds it: a name free in the folder (made there and removed again), so
// that a command ended at once by a signal leaves no file of its own behind
// (a job's own output has no name until it is done). Returns the failure,
// empty when done.
std::string choose_copy_name(task &t);

// Gives the done copy the replaced file's mode, owner and times, flushes it,
// renames it over the replaced file and flushes the folder. Returns the
// failure, empty when the input was replaced; on failure the copy is
// removed and the input is as it was. A folder that cannot be flushed after
// the rename gets a note.
std::string replace_input(task &t);

#endif
