// Replacing inputs in place: the copy is written under a hidden name beside
// the input (the library never writes over its own input), then swapped with
// it once done, with the input's mode, owner and times, and only while the
// input is still the file that the job copied.
#ifndef HUSHREEL_CLI_IN_PLACE_H
#define HUSHREEL_CLI_IN_PLACE_H

#include <string>

#include "cli_task.h"

// What replace_input() says of an input that changed or went away while its
// copy was made.
extern const char CHANGED_INPUT[];

// Makes t replace its input: t.replaced_path gets the file that the copy
// will replace (a symbolic link's target, so that the link stays a link) and
// t.out_path a template of the copy's name beside it,
// ".NAME.hushreel-XXXXXX.EXT", whose extension keeps the container.
void plan_in_place(task &t);

// Plans t's copy before any job starts, so that replacing the input loses
// nothing of it: returns the outcome that t takes instead of running, with
// why in *why; outcome::waiting when it may run. An input without audio is
// left as it is (outcome::no_audio). Where the input's container cannot
// store one of its streams but audio (a camera's timecode track in MP4),
// nothing is changed: the task is refused, naming each such stream and a
// container that keeps it, unless `allow_loss` (--drop-unstorable) lets the
// copy leave them out.
outcome plan_replacement(task &t, bool allow_loss, std::string *why);

// Readies t's job, just before it starts: records in t.original the file
// that the copy will replace, and picks a name for the copy from the
// template in t.out_path, which then holds it: a name free in the folder
// (made there and removed again), so that a command ended at once by a
// signal leaves no file of its own behind (a job's own output has no name
// until it is done). Returns the failure, empty when done.
std::string prepare_copy(task &t);

// Replaces the input by the done copy, only if the input is still the file
// recorded by prepare_copy(): gives the copy the input's mode, owner and
// times, flushes it, swaps the two names (renameat2 RENAME_EXCHANGE) and
// checks that what came out is the recorded file, swapping back when it is
// not; where the file system cannot swap, checks and then renames. Removes
// the original from the copy's name (trying twice) and flushes the folder.
// Returns the failure, empty when the input was replaced; on failure the
// copy is removed and the input is as it was (CHANGED_INPUT when it
// changed), except for an original that could not be removed after the
// swap: the input is replaced, and the failure says where the original
// still is. A folder that cannot be flushed after the replacement gets a
// note.
std::string replace_input(task &t);

#endif
