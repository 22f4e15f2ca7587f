// Opening inputs as local files, shared by the start check, the worker and
// the probe.
#ifndef HUSHREEL_MEDIA_INPUT_H
#define HUSHREEL_MEDIA_INPUT_H

#include <cstdint>

struct AVFormatContext;

// Writes "file:" + path into url, so that libavformat opens the file that the
// path names and never takes a prefix such as "http:" or "concat:" for a
// protocol. False when it does not fit.
bool local_file_url(const char *path, char *url, int cap);

// avformat_open_input on the local file at path, restricted to the file
// protocol (which also binds what the input refers to, such as playlist
// entries). Returns FFmpeg's result; on failure *ctx stays null.
int open_local_input(AVFormatContext **ctx, const char *path);

// A container duration in microseconds as milliseconds, truncated toward
// zero; 0 when libavformat reports none.
int64_t container_duration_ms(int64_t duration_us);

#endif
