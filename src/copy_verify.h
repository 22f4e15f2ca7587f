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
// kept track, in the plan's order (the order of the output's streams),
// timed in the track's timescale, the input's streams read from in; and
// *marks, one per plan sample, for the copy to fill. The box path keeps
// every sample and its times; the demuxer's discard flags follow from the
// edit lists, which it keeps too, and are not compared. Returns 0 or
// AVERROR(ENOMEM).
int start_box_record(copy_record *r, const box_plan *p, const AVFormatContext *in, packet_mark **marks);

// Files the marks of a finished copy by boxes into the record: each track's
// samples in decoding order, as the output gives them back. Returns 0 or
// AVERROR(ENOMEM).
int finish_box_record(copy_record *r, const box_plan *p, const packet_mark *marks);

// Reads back the complete output open at fd and compares it with the
// record. Stores the outcome in the slot (its verified counts, or the
// difference) and returns null when equal, else the job's failure text with
// *reason set where reading failed.
const char *verify_copy(session *s, const copy_record *r, int fd, int *reason);

#endif
