// A job's verification (HUSHREEL_VERIFY): the record of what the copy
// wrote, started once the header is written, and the read-back of the
// finished file before it is named, whose outcome the job's report gives.
#ifndef HUSHREEL_COPY_VERIFY_H
#define HUSHREEL_COPY_VERIFY_H

#include <cstdint>

#include "copy_check.h"
#include "copy_record.h"

struct AVFormatContext;
struct box_plan;
struct output_setup;
struct session;

// Describes every output stream of the set-up in the record: the input
// stream it copies and its time base as the header left it. Returns 0 or
// AVERROR(ENOMEM).
int start_copy_record(copy_record *r, const output_setup *o);

// The same for a copy by boxes, before it starts: one record stream per
// kept track, in the plan's order (the order of the output's streams), its
// packets as the demuxer in gives them (its index after the edit lists,
// which the copy keeps, and so the output's too), and *marks, one per plan
// sample, where the copy puts that sample's hashes (null for a sample that
// the demuxer does not give). Returns 0 or AVERROR(ENOMEM).
int start_box_record(copy_record *r, const box_plan *p, AVFormatContext *in, packet_mark ***marks);

// Reads back the complete output open at fd and compares it with the
// record. Stores the outcome in the slot (its verified counts, or the
// difference) and returns null when equal, else the job's failure text with
// *reason set where reading failed.
const char *verify_copy(session *s, const copy_record *r, int fd, int *reason);

#endif
