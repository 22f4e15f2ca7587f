// Reading an output back and comparing it with the record of what its copy
// wrote: the same streams in order with the same codecs, the same number of
// packets per stream, and each packet with the same payload (its NAL units,
// where the container stores them another way), key-frame and discard
// flags, and timestamps up to one shift shared by every stream.
#ifndef HUSHREEL_COPY_CHECK_H
#define HUSHREEL_COPY_CHECK_H

#include <cstdint>

#include "copy_record.h"

struct AVFormatContext;

constexpr int DIFFERENCE_CAP = 160;

struct copy_check {
    bool equal;
    int32_t streams; // compared, once equal
    int64_t packets;
    // The first difference: the input index of its stream (-1 where none),
    // the packet's number in that stream from 0 (-1 where none), and what
    // differed; reason is the AVERROR where reading the output failed.
    int32_t stream;
    int64_t packet;
    int reason;
    char what[DIFFERENCE_CAP];
};

// Reads every packet of out, opened and not yet read, and compares it with
// the record.
void check_copy(const copy_record *r, AVFormatContext *out, copy_check *check);

// Opens the file open at fd again for reading, through /proc/self/fd (a
// copy's descriptor is write-only), and checks it; path names it for
// libavformat's probe by extension.
void check_copy_fd(const copy_record *r, int fd, const char *path, copy_check *check);

// Sets the check's outcome to the difference given.
void set_difference(copy_check *check, int32_t stream, int64_t packet, const char *what);

#endif
