// What makes a batch safe to run again: outputs dated as their inputs, an
// output that is up to date left alone (-u), and the same file named twice
// taken once.
#ifndef HUSHREEL_CLI_RERUN_H
#define HUSHREEL_CLI_RERUN_H

#include <string>

#include "cli_task.h"

// Records the input's access and modification times in t, just before its
// job starts, for date_output().
void note_input_times(task &t);

// Gives a done output the times recorded by note_input_times(), as cp -p
// does. The output was renamed into place whole before: it is dated only
// while it is still the file of t's size. The times are not flushed with
// --sync: a crash that loses them leaves the output complete and newer than
// its input, which -u rightly takes as up to date. Returns why it could not
// be dated, empty when done.
std::string date_output(const task &t);

// True when out_path exists and its modification time is not older than
// in_path's, within the coarser time resolution of their two file systems
// (FAT and exFAT keep 2 s), as rsync's --modify-window compares.
bool output_up_to_date(const char *in_path, const std::string &out_path);

// The device and inode that name a file (links followed); false when it
// cannot be looked at.
bool file_key(const char *path, file_identity *key);

#endif
