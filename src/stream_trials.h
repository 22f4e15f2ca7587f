// Which streams an output container takes, found by writing trial headers
// into memory: asking the muxer is the only answer that is right both ways
// (avformat_query_codec says no to fonts in Matroska and to timecode tracks
// in MOV, which those muxers write, and does not know for MPEG-TS).
#ifndef HUSHREEL_STREAM_TRIALS_H
#define HUSHREEL_STREAM_TRIALS_H

#include <cstdint>

struct AVClass;
struct AVFormatContext;

// out is the output being set up, whose container and name the trials take:
// some muxers choose a mode by the name (MPEG-TS writes M2TS for ".m2ts",
// which takes fewer kinds of stream). keep[i] is true for each input stream
// the job copies. Clears keep[i] for each non-video stream whose trial
// header, together with every kept video stream, the container refuses (a
// cover picture, shown as a video stream, counts as non-video here, and
// MOV and 3GP refuse it: their muxers would write it nowhere);
// writes the input indexes cleared into dropped (up to cap) and returns how
// many were cleared. Leaves everything kept when the video alone is refused:
// the real header then fails.
int32_t leave_out_unstorable(const AVFormatContext *in, const AVFormatContext *out, uint32_t options, bool *keep,
                             int32_t *dropped, int32_t cap);

// The input index of the first kept stream that the container's muxer
// would take and write nowhere (a cover picture in MOV or 3GP), or -1.
int32_t find_lost_stream(const AVFormatContext *in, const AVFormatContext *out, const bool *keep);

// The input index of the first kept stream that the container refuses (a
// video stream alone, any other stream together with the kept video), or -1
// when each is taken alone.
int32_t find_refused_stream(const AVFormatContext *in, const AVFormatContext *out, uint32_t options, const bool *keep);

// The class a trial context logs through: base copied into storage with the
// level shift read from AVFormatContext.seek2any. libavutil reads a class's
// later fields by its version, so the copy claims only the libavutil version
// this library was built against, whose fields it holds; a class newer than
// that is returned as it is, and that trial logs at its usual levels.
const AVClass *quiet_class(const AVClass *base, AVClass *storage);

#endif
