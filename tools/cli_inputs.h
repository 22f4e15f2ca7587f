// The inputs of the strip command: its FILE arguments and, with -r, the
// media files in the folders among them.
#ifndef HUSHREEL_CLI_INPUTS_H
#define HUSHREEL_CLI_INPUTS_H

#include <string>
#include <vector>

#include "cli_options.h"
#include "cli_task.h"

struct input_file {
    std::string path;
    std::string kept_name;  // its output's name under -o DIR: the file name, or with -r its path in the folder
    std::string unreadable; // with -r: a folder that could not be read, or an entry not looked at, and why
};

// Whether a failed look at a path (stat, lstat) says that no file is there:
// ENOENT, or ENOTDIR where the path runs through a file. Any other error
// leaves it unknown, and the file is refused, never taken as absent.
bool names_no_file(int error);

// What a task says of a path that it could not look at: "cannot look at it:
// " and the system's reason.
std::string unexamined(int error);

// The FILEs in order; with -r each folder among them is replaced by the
// media files in it and its subfolders, sorted, leaving out hidden names and
// symbolic links to folders, and the -o folder. A file with a media extension is taken as it
// is (one that cannot be opened fails as any input does); a file with
// another extension is taken when FFmpeg can open it, and skipped with a
// note when not. A folder that cannot be read, or an entry whose look
// fails but for its absence, is an input that fails.
// Call with FFmpeg's log taken over: the look at a file shows no line.
std::vector<input_file> collect_inputs(const strip_options &options);

// Makes the output folders that -r needs (folder_pending), before the run;
// a task whose folder cannot be made is refused with the system's reason.
void make_output_folders(std::vector<task> &tasks, bool json);

#endif
