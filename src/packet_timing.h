// The timing of copied packets, as a stream copy by FFmpeg's own tool sets
// it: the input's timeline shifted to start at zero, timestamp jumps of
// discontinuous inputs (MPEG-TS) folded into that shift, missing dts
// predicted, and what a muxer refuses (dts after pts, dts going backwards)
// mended just before the write.
#ifndef HUSHREEL_PACKET_TIMING_H
#define HUSHREEL_PACKET_TIMING_H

#include <cstdint>

struct AVCodecParameters;
struct AVFormatContext;
struct AVOutputFormat;
struct AVPacket;
struct AVStream;

// One input stream's timing; times in AV_TIME_BASE units unless named.
struct stream_timing {
    int64_t next_dts;     // predicted dts of the next packet; unset before the first
    int64_t dts;          // dts of the last packet, given or predicted
    bool saw_first;       // the first packet seeded dts
    bool wrap_checked;    // the first timestamps were checked for a wrap
    int64_t last_mux_dts; // last dts handed to the muxer, in the output stream's time base
};

struct input_timing {
    int64_t offset;   // added to every timestamp
    int64_t last_dts; // dts of the last packet of any stream; unset before the first
    bool discontinuous;
};

// Sets the shift that makes the output start at zero: minus the input's
// start, or for a discontinuous input minus the earliest start among the
// streams not discarded. Call after the dropped streams are discarded.
void input_timing_init(input_timing *t, const AVFormatContext *in);

void stream_timing_init(stream_timing *t);

// Shifts a packet read from stream ist, folds a timestamp jump into the
// input's shift, and fills in a missing dts. The packet stays in ist's time
// base.
void time_input_packet(input_timing *in_timing, stream_timing *t, const AVFormatContext *in, const AVStream *ist,
                       AVPacket *pkt);

// Mends a packet already in the output stream's time base so that the muxer
// takes it: a missing pts (it becomes the dts), a dts after its pts, or one
// not after the stream's previous dts (VP9 excepted, whose copied packets
// may share a dts).
void mend_for_muxer(stream_timing *t, const AVOutputFormat *format, const AVCodecParameters *par, AVPacket *pkt);

#endif
