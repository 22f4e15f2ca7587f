// The checks that hushreel_start makes before it claims a slot, as steps
// that any caller runs in this order over one start_checks record:
//   check_options, check_paths, check_output_container, check_output_target,
//   open_input_file, check_input_streams, choose_copy_method,
//   resolve_output_folder,
// each returning 0 or a start code, then start_checks_release for whatever
// the record still holds. run_start_checks runs them all, for the start and
// for the plan, so that a plan's verdict is the start's.
#ifndef HUSHREEL_START_CHECKS_H
#define HUSHREEL_START_CHECKS_H

#include <sys/stat.h>

#include <cstdint>

struct AVFormatContext;
struct box_plan;

struct start_checks {
    int in_fd;              // the input, opened once; -1 while not open
    struct stat in_stat;    // its fstat
    int64_t in_size;        // its size: fstat's, or a block device's length
    AVFormatContext *input; // libavformat's look at it, stream info read; null while not open
    int out_folder_fd;      // the output's folder (O_PATH), resolved at start; -1 when it cannot be opened
    int out_folder_error;   // AVERROR of that open, 0 when it opened
    int in_error;           // why the input gave HUSHREEL_ERR_OPEN (an AVERROR), 0 where no call said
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
// another unfreed job's output, that the caller could not open for writing,
// or that is reached through a link the protected-symlinks rule would not
// follow.
int32_t check_output_target(const char *in_path, const char *out_path);

// OPEN: opens the input (O_RDONLY | O_NONBLOCK | O_CLOEXEC, so a FIFO never
// waits) and refuses what is not a regular file or a block device.
int32_t open_input_file(start_checks *c, const char *in_path);

// OPEN, NO_VIDEO, NO_AUDIO (unless the options allow no audio):
// libavformat's look at the opened input, which stays open in c->input.
int32_t check_input_streams(start_checks *c, const char *in_path, uint32_t options);

// Plans the copy by boxes where it applies and the input is fully
// understood (see box_plan.h); else the job remuxes. Never a start code.
void choose_copy_method(start_checks *c, const char *in_path, const char *out_path, uint32_t options);

// Gives back the memory that reading the stream info freed on this thread.
void give_back_check_memory();

// Opens the folder of out_path, relative to the working directory now. A
// folder that cannot be opened is no start code: the job fails with it.
void resolve_output_folder(start_checks *c, const char *out_path);

// Releases a plan that choose_copy_method made, and sets *plan to null.
void release_box_plan(box_plan **plan);

// Closes what the record still holds; in_error stays.
void start_checks_release(start_checks *c);

// Every step above in order; on a code, the record is released.
int32_t run_start_checks(start_checks *c, const char *in_path, const char *out_path, uint32_t options);

#endif
