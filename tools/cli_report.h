// What the strip command prints on stdout: a job's result, the batch table
// with its totals, and the JSON lines.
#ifndef HUSHREEL_CLI_REPORT_H
#define HUSHREEL_CLI_REPORT_H

#include <vector>

#include "cli_task.h"

// Prints {"input":IN,"output":OUT,"result":REPORT} as one line, above the
// progress lines.
void print_result_json(const task &t, const char *report);

// Prints {"input":IN,"output":OUT,"refused":REASON} for a task that was not
// started.
void print_refusal_json(const task &t);

// What a job would write and keep, for --dry-run, from t.streams.
void print_dry_run(const task &t, bool json);

// The sizes and time of one job done.
void print_strip_result(const task &t);

// One row per task and a line of totals.
void print_summary(const std::vector<task> &tasks);

#endif
