// The output of a job, written into a new temporary file in the folder of
// the file it replaces and renamed onto that file only once it is complete,
// so that a file already at the output path is replaced by a finished output
// or not at all. Where the file system allows it the temporary file has no
// name until then, so that a process killed mid-job leaves nothing behind.
#ifndef HUSHREEL_OUTPUT_FILE_H
#define HUSHREEL_OUTPUT_FILE_H

#include <sys/types.h>

#include <climits>
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;

struct output_file {
    int fd;                  // the file being written; -1 while none is open
    int folder_fd;           // the folder of the file the output replaces; -1 while not open
    AVIOContext *io;         // writes and seeks on fd
    AVIOContext *reader;     // reads fd back for the muxer; null while none is open
    int64_t read_position;   // where reader reads next
    int read_error;          // the AVERROR of a failed read back, 0 for none
    bool named;              // temp_name names a file in the folder that this job made
    mode_t mode;             // the permission bits it gets at the commit
    int64_t size;            // its size when committed
    char name[NAME_MAX + 1]; // the output's name in the folder, symlinks at the output path followed
    char temp_name[40];
};

void output_file_init(output_file *f);

// Opens the folder of the file that out_path lands on (a symlink's target
// for a symlink) and creates the temporary file there: unnamed (O_TMPFILE)
// where the file system supports it, else under a new name made exclusively
// (never over another file), with mode 0600, open for reading too (a muxer
// may read back what it wrote). Where the process may set them
// it gets the owner and group of the regular file it is to replace. Then
// makes an I/O context on it. Returns 0, or a negative FFmpeg error code.
int output_file_open(output_file *f, const char *out_path);

// Writes into path the name under which a job makes its output: out_path's
// file name in the folder that the start resolved (folder_fd, an O_PATH
// descriptor), whatever the working directory is now. Returns 0, or
// folder_error when the folder could not be opened (folder_fd -1), or a
// negative FFmpeg error code.
int resolved_output_path(int folder_fd, int folder_error, const char *out_path, char (&path)[PATH_MAX]);

// What output_file_open would meet before it writes, found without making
// anything: opens the same folder and checks that the process may create a
// file in it. Returns 0, or a negative FFmpeg error code.
int output_file_check(const char *out_path);

// Lets out's muxer read back what it has written, as MP4's fast start does
// to move the index to the front: out's io_open opens f's file for reading
// (at a position of its own) under out's own url, and refuses any other. A
// failed read is kept in read_error, which the muxer's close returns too.
void output_file_allow_read_back(output_file *f, AVFormatContext *out);

// Flushes and releases the I/O context; the file stays open for the commit.
// Returns 0, or a negative code when a write failed.
int output_file_close(output_file *f);

// The step of a commit that failed.
enum class commit_step { none, flush_file, rename, flush_folder };

// Gives the complete temporary file its final mode (the permission bits of
// the regular file it replaces, else what open(2) gives a new file in that
// folder), then renames it onto the file it replaces, naming an unnamed one
// first, and closes it. With durable, the file is flushed to stable storage
// before it is named and the folder after the rename, so the output survives
// a power cut once this returns 0. Returns 0, or a negative FFmpeg error code
// with *failed set: the file it replaces is as it was, except after a failed
// flush_folder, where the new output is in place.
int output_file_commit(output_file *f, bool durable, commit_step *failed);

// Releases whatever is still open and removes the temporary file unless it
// was committed.
void output_file_discard(output_file *f);

#endif
