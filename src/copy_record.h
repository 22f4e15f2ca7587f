// What a copy wrote, packet by packet, so that the output can be read back
// and compared without reading the input again: for each kept stream, in
// output order, a mark per packet with a hash of its payload, its flags and
// its timestamps as they went to the muxer.
#ifndef HUSHREEL_COPY_RECORD_H
#define HUSHREEL_COPY_RECORD_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVPacket;

struct packet_mark {
    uint64_t payload; // XXH3 of the payload
    uint64_t units;   // XXH3 of its NAL units (see nal_units.h); 0 where none
    int64_t pts;      // in the stream record's time base
    int64_t dts;
    int32_t flags; // AV_PKT_FLAG_KEY and AV_PKT_FLAG_DISCARD
    bool units_parsed;
};

struct stream_record {
    int32_t input_index;
    int codec_id;         // AVCodecID
    int length_size;      // how the input stored NAL units (nal_length_size)
    AVRational time_base; // of the marks' timestamps
    packet_mark *marks;
    int64_t count;
    int64_t capacity;
};

struct copy_record {
    stream_record *streams; // one per output stream
    int32_t count;
};

// Allocates an empty record of count streams. Returns 0 or AVERROR(ENOMEM).
int copy_record_init(copy_record *r, int32_t count);

// Describes output stream i: the input stream it copies, that stream's
// parameters, and the time base of the timestamps it will be given.
void copy_record_describe(copy_record *r, int32_t i, int32_t input_index, const AVCodecParameters *input_par,
                          AVRational time_base);

// Adds the mark of a packet written to output stream i, timed as written.
// Returns 0 or AVERROR(ENOMEM).
int copy_record_add(copy_record *r, int32_t i, const AVPacket *pkt);

// Marks a payload as copy_record_add does (its hashes), for a copy engine
// that sets the timestamps and flags itself: the copy by boxes.
void mark_payload(const uint8_t *data, size_t size, int codec_id, int length_size, packet_mark *mark);

// Appends a mark made so to output stream i. Returns 0 or AVERROR(ENOMEM).
int copy_record_append(copy_record *r, int32_t i, const packet_mark *mark);

void copy_record_release(copy_record *r);

#endif
