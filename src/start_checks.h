// The checks that a start makes before it takes a job slot, shared by the
// start and the plan, so that a plan's verdict is the start's.
#ifndef HUSHREEL_START_CHECKS_H
#define HUSHREEL_START_CHECKS_H

#include <cstdint>

struct AVFormatContext;

// Checks the options, the paths and the input in the start's order (ARGS,
// then OPEN, NO_VIDEO, NO_AUDIO). Returns 0 with *input left open, its
// stream info read, for the caller to close; or a start code with *input
// null.
int32_t check_start(const char *in_path, const char *out_path, uint32_t options, AVFormatContext **input);

#endif
