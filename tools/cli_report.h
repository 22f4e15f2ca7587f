// What the strip command prints on stdout: a job's result, the batch table
// with its totals, and the JSON lines.
#ifndef HUSHREEL_CLI_REPORT_H
#define HUSHREEL_CLI_REPORT_H

#include <string>
#include <vector>

#include "cli_task.h"

// What is said of a file without audio: copied when the command writes an
// output, left as it is in place.
extern const char NO_AUDIO_COPIED[];
extern const char NO_AUDIO_KEPT[];

// Prints {"input":IN,"output":OUT,"result":REPORT} as one line, above the
// progress lines.
void print_result_json(const task &t, const char *report);

// Prints {"input":IN,"output":OUT,"refused":REASON} for a task that was not
// started.
void print_refusal_json(const task &t);

// The start of a JSON line that names the task's files:
// {"input":IN,"output":OUT
std::string json_line_head(const task &t);

// Prints a line on stdout, above the progress lines.
void print_json_line(const std::string &line);

// The sizes and time of one job done.
void print_strip_result(const task &t);

// One row per task and a line of totals.
void print_summary(const std::vector<task> &tasks);

#endif
