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
    std::string unreadable; // with -r: a folder that could not be read, and why
};

// The FILEs in order; with -r each folder among them is replaced by the
// media files in it and its subfolders, sorted, leaving out hidden names and
// symbolic links to folders, and the -o folder. A file with a media extension is taken as it
// is (one that cannot be opened fails as any input does); a file with
// another extension is taken when FFmpeg can open it, and skipped with a
// note when not. A folder that cannot be read is an input that fails.
// Call with FFmpeg's log taken over: the look at a file shows no line.
std::vector<input_file> collect_inputs(const strip_options &options);

// Makes the output folders that -r needs (folder_pending), before the run;
// a task whose folder cannot be made is refused with the system's reason.
void make_output_folders(std::vector<task> &tasks, bool json);

#endif
