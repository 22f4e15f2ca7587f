// Opening inputs as local files, shared by the start check, the worker and
// the probe.
#ifndef HUSHREEL_MEDIA_INPUT_H
#define HUSHREEL_MEDIA_INPUT_H

#include <cstdint>

struct AVFormatContext;

// Opens the input on an open descriptor: the bytes are read through
// /proc/self/fd/N (seekably, and always the file that was opened, whatever
// its path names now), while the context's url, which libavformat probes by
// extension and logs with, is the caller's path. The descriptor stays the
// caller's; close the context with close_input, which also closes its I/O.
int open_input_fd(AVFormatContext **ctx, int fd, const char *path);

// Closes an input that open_input_fd opened, its I/O context included.
void close_input(AVFormatContext **ctx);

// A container duration in microseconds as milliseconds, truncated toward
// zero; 0 when libavformat reports none.
int64_t container_duration_ms(int64_t duration_us);

#endif
