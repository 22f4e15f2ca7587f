// The checks that hushreel_start makes before it claims a slot, as steps
// that any caller runs in this order over one start_checks record:
//   check_options, check_paths, check_output_container, check_output_target,
//   open_input_file, check_input_streams, choose_copy_method,
// each returning 0 or a start code, then start_checks_release for whatever
// the record still holds. run_start_checks runs them all, for the start and
// for the plan, so that a plan's verdict is the start's.
#ifndef HUSHREEL_START_CHECKS_H
#define HUSHREEL_START_CHECKS_H

#include <sys/stat.h>

#include <cstdint>

#include "files.h"
#include "media_input.h"

struct AVFormatContext;
struct box_plan;

struct start_checks {
    int in_fd;              // the input, opened once; -1 while not open
    struct stat in_stat;    // its fstat
    int64_t in_size;        // its size: fstat's, or a block device's length
    AVFormatContext *input; // libavformat's look at it, stream info read; null while not open
    input_parts parts;      // the files the input names, opened from its folder
    output_place out;       // where the output lands, resolved once
    int reason;             // why a check refused (an AVERROR), 0 where no call said
    box_plan *box;          // the copy by boxes, planned; null for a remux
};

void start_checks_init(start_checks *c);

// ARGS: an option bit that the library does not know.
int32_t check_options(uint32_t options);

// ARGS: either path null, empty or longer than 1198 bytes.
int32_t check_paths(const char *in_path, const char *out_path);

// ARGS: an output container whose muxer writes files of its own.
int32_t check_output_container(const char *out_path);

// ARGS: an output that exists and is not a regular file, is the input, is
// another unfreed job's output, that is reached through a link the
// protected-symlinks rule would not follow, that the caller could not open
// for writing, or that cannot be looked at (any error but a missing file).
// Resolves where the output lands into c->out first; a folder that cannot
// be opened is no start code: the job fails with it.
int32_t check_output_target(start_checks *c, const char *in_path, const char *out_path);

// OPEN: opens the input (O_RDONLY | O_NONBLOCK | O_CLOEXEC, so a FIFO never
// waits) and refuses what is not a regular file or a block device.
int32_t open_input_file(start_checks *c, const char *in_path);

// OPEN, NO_VIDEO, NO_AUDIO (unless the options allow no audio):
// libavformat's look at the opened input, which stays open in c->input.
int32_t check_input_streams(start_checks *c, const char *in_path, uint32_t options);

// OPEN, when a read of the input fails (reason): plans the copy by boxes
// where it applies and the input is fully understood (see box_plan.h);
// else the job remuxes.
int32_t choose_copy_method(start_checks *c, const char *in_path, const char *out_path, uint32_t options);

// Gives back the memory that reading the stream info freed on this thread.
void give_back_check_memory();

// Releases a plan that choose_copy_method made, and sets *plan to null.
void release_box_plan(box_plan **plan);

// Closes what the record still holds; reason stays.
void start_checks_release(start_checks *c);

// Every step above in order; on a code, the record is released.
int32_t run_start_checks(start_checks *c, const char *in_path, const char *out_path, uint32_t options);

#endif
