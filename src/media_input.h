// Opening inputs as local files, shared by the start check, the worker and
// the probe.
#ifndef HUSHREEL_MEDIA_INPUT_H
#define HUSHREEL_MEDIA_INPUT_H

#include <climits>
#include <cstdint>

struct AVFormatContext;
struct AVIndexEntry;
struct AVStream;

// The files that an input names and its demuxer opens later (an HLS
// playlist's parts), opened relative to the input's own folder as the start
// found it, whatever the working directory is when they are read, and only
// below that folder. A demuxer that cannot open a part may skip it and still
// end cleanly, so the first failure is kept here for the job to fail with.
struct input_parts {
    int folder_fd;             // the input's folder (O_PATH); -1 while none is held
    char prefix[PATH_MAX + 8]; // "file:" and that folder as the input's path names it, which the parts' URLs start with
    int error;                 // AVERROR of the first part that could not be opened, 0 while none
    char failed[PATH_MAX];     // that part, as the input's path leads to it ("dir/seg3.ts")
    int64_t opened_bytes;      // the sizes of the parts opened, added up
};

void input_parts_init(input_parts *p);

// Opens the folder of the input at path, which its parts are opened from.
// A folder that cannot be opened leaves none: every part then fails.
void input_parts_hold(input_parts *p, const char *path);

// Closes the folder.
void input_parts_release(input_parts *p);

// Opens the input on an open descriptor: the bytes are read through
// /proc/self/fd/N (seekably, and always the file that was opened, whatever
// its path names now), while the context's url, which libavformat probes by
// extension and logs with, is the caller's path. The files it names are
// opened through parts, whose address the context keeps (as its opaque):
// parts must stay where it is while the context is open, or the context
// be given its new place with input_parts_moved. The descriptor and parts
// stay the caller's; close the context with close_input, which also closes
// its I/O.
int open_input_fd(AVFormatContext **ctx, int fd, const char *path, input_parts *parts);

// Points an open input at the new place of its parts record.
void input_parts_moved(AVFormatContext *ctx, input_parts *parts);

// Closes an input that open_input_fd opened, its I/O context included.
void close_input(AVFormatContext **ctx);

// A container duration in microseconds as milliseconds, truncated toward
// zero; 0 when libavformat reports none.
int64_t container_duration_ms(int64_t duration_us);

// The demuxer's index of a stream (the packets it will give, in order),
// through whichever API this libavformat has.
int index_entry_count(AVStream *st);
const AVIndexEntry *index_entry(AVStream *st, int i);

#endif
