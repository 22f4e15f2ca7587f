// The bytes of a copy by boxes, moved from the input's descriptor to the
// output's as the plan lays them out: large reads that cover many kept runs,
// written with pwritev of the kept pieces; copy_file_range for long runs
// where the kernel takes it.
#ifndef HUSHREEL_BOX_COPY_H
#define HUSHREEL_BOX_COPY_H

#include <cstdint>

struct box_plan;
struct copy_record;
struct packet_mark;
struct session;

struct box_copy {
    session *s; // whose progress fields the copy keeps current
    const box_plan *p;
    int in_fd;
    int out_fd;
    int64_t packets;      // kept samples copied
    int64_t processed_ms; // the highest presentation time among them
    bool cancelled;       // stopped on a cancel request
    int reason;           // the errno-based AVERROR behind a failure
    // HUSHREEL_VERIFY: per plan sample, the mark that its hashes go to as
    // its bytes are copied (every byte then passes through the read
    // buffer), null for none; record gives each kept track's codec.
    packet_mark **marks;
    const copy_record *record;
};

// Writes the whole output. Returns null, or the failure text ("read failed",
// "write frame failed") with reason set; a cancel request, looked at
// between runs and at least every 4 MiB, stops it with cancelled set.
const char *copy_box_bytes(box_copy *c);

#endif
