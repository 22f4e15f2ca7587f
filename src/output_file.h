// The output of a job, written into a new temporary file in the folder of
// the file it replaces and renamed onto that file only once it is complete,
// so that a file already at the output path is replaced by a finished output
// or not at all. Where the file system allows it the temporary file has no
// name until then, so that a process killed mid-job leaves nothing behind.
#ifndef HUSHREEL_OUTPUT_FILE_H
#define HUSHREEL_OUTPUT_FILE_H

#include <climits>

struct AVIOContext;

struct output_file {
    int fd;                  // the file being written; -1 while none is open
    int folder_fd;           // the folder of the file the output replaces; -1 while not open
    AVIOContext *io;         // writes and seeks on fd
    bool named;              // temp_name names a file in the folder that this job made
    char name[NAME_MAX + 1]; // the output's name in the folder, symlinks at the output path followed
    char temp_name[40];
};

void output_file_init(output_file *f);

// Opens the folder of the file that out_path lands on (a symlink's target
// for a symlink) and creates the temporary file there: unnamed (O_TMPFILE)
// where the file system supports it, else under a new name made exclusively
// (never over another file). It gets the permissions that a normally created
// file gets, or, when it is to replace a regular file, that file's permission
// bits and, where the process may set them, its owner and group. Then makes
// an I/O context on it. Returns 0, or a negative FFmpeg error code.
int output_file_open(output_file *f, const char *out_path);

// What output_file_open would meet before it writes, found without making
// anything: opens the same folder and checks that the process may create a
// file in it. Returns 0, or a negative FFmpeg error code.
int output_file_check(const char *out_path);

// Flushes and releases the I/O context; the file stays open for the commit.
// Returns 0, or a negative code when a write failed.
int output_file_close(output_file *f);

// Renames the complete temporary file onto the file it replaces, naming an
// unnamed one first, and closes it. With durable, the file is flushed to
// stable storage before it is named and the folder after the rename, so the
// output survives a power cut once this returns 0. Returns 0 or -1; on -1
// the file it replaces is as it was, except when only the folder's flush
// failed.
int output_file_commit(output_file *f, bool durable);

// Releases whatever is still open and removes the temporary file unless it
// was committed.
void output_file_discard(output_file *f);

#endif
