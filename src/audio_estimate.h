// The estimate of the bytes that a file's audio streams take, for the probe.
#ifndef HUSHREEL_AUDIO_ESTIMATE_H
#define HUSHREEL_AUDIO_ESTIMATE_H

#include <cstdint>

struct AVFormatContext;

// Sums one term per audio stream of ctx, whose stream info has been found:
// the stated bit rate times duration_ms (the container's, 0 when unknown),
// else the stream's statistics tags, else a rate measured by reading the
// first packets of the file. A measuring read marks streams discarded and
// leaves ctx at the point it stopped: the caller closes ctx afterwards.
// Every term, and the sum, is at most size_bytes when that is above 0.
int64_t estimate_audio_bytes(AVFormatContext *ctx, int64_t duration_ms, int64_t size_bytes);

#endif
