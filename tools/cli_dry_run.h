// --dry-run: the library's plan of each task, said as the run would say it.
#ifndef HUSHREEL_CLI_DRY_RUN_H
#define HUSHREEL_CLI_DRY_RUN_H

#include <vector>

#include "cli_task.h"

// Plans each task that may run and says, per stream, what its job would do
// with it (copy, remove, leave out, with the container that keeps it), or
// refuses or fails it with the words of a run; writes nothing. Returns the
// exit status that the run would have, but for what only the run can meet.
int dry_run(std::vector<task> &tasks, bool json);

#endif
