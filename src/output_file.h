// The output of a job, written into a new temporary file beside the final
// path and renamed onto it only once it is complete, so that a file already
// at the output path is replaced by a finished output or not at all.
#ifndef HUSHREEL_OUTPUT_FILE_H
#define HUSHREEL_OUTPUT_FILE_H

#include "session.h"

struct AVIOContext;

struct output_file {
    int fd;          // -1 while no temporary file is open
    AVIOContext *io; // writes and seeks on fd
    bool created;    // temp_path names a file that this job created
    char temp_path[PATH_CAP + 32];
};

void output_file_init(output_file *f);

// Creates the temporary file exclusively (never over another file), with the
// permissions that a normally created file gets, and an I/O context on it.
// Returns 0, or a negative FFmpeg error code.
int output_file_open(output_file *f, const char *out_path);

// Creates the temporary file exclusively, as output_file_open does, and
// closes it again, for a muxer that opens its file itself by the name in
// temp_path. Returns 0, or a negative FFmpeg error code.
int output_file_reserve(output_file *f, const char *out_path);

// Flushes and closes the I/O context and the file. Returns 0, or a negative
// code when a write or the close failed.
int output_file_close(output_file *f);

// Renames the closed temporary file onto out_path. Returns 0 or -1.
int output_file_commit(output_file *f, const char *out_path);

// Releases whatever is still open and removes the temporary file unless it
// was committed.
void output_file_discard(output_file *f);

#endif
