// Opening inputs as local files, shared by the start check, the worker and
// the probe.
#ifndef HUSHREEL_MEDIA_INPUT_H
#define HUSHREEL_MEDIA_INPUT_H

#include <cstdint>

struct AVFormatContext;

// avformat_open_input on the local file at path, restricted to the file
// protocol (which also binds what the input refers to, such as playlist
// entries). Returns FFmpeg's result; on failure *ctx stays null.
int open_local_input(AVFormatContext **ctx, const char *path);

// open_local_input on an open descriptor, through /proc/self/fd/N: read
// seekably, and always the file that was opened, whatever its name now
// names. The descriptor stays the caller's.
int open_input_fd(AVFormatContext **ctx, int fd);

// A container duration in microseconds as milliseconds, truncated toward
// zero; 0 when libavformat reports none.
int64_t container_duration_ms(int64_t duration_us);

#endif
