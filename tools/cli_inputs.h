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
    std::string kept_name; // its output's name under -o DIR: the file name, or with -r its path in the folder
};

// The FILEs in order; with -r each folder among them is replaced by the
// media files in it and its subfolders, sorted, leaving out hidden names,
// symbolic links to folders, and files that are not media (with a note).
std::vector<input_file> collect_inputs(const strip_options &options);

// Makes the output folders that -r needs (folder_pending), before the run;
// a task whose folder cannot be made is refused with the system's reason.
void make_output_folders(std::vector<task> &tasks, bool json);

#endif
