// The streams and container-level data of an output, copied from the input
// as a stream copy carries them: codec parameters with the tag the output
// format accepts, frame rates, aspect ratio, duration hint, side data,
// dispositions, and (on request) metadata and chapters.
#ifndef HUSHREEL_OUTPUT_STREAMS_H
#define HUSHREEL_OUTPUT_STREAMS_H

#include <cstdint>

struct AVFormatContext;
struct AVStream;

// True for the streams a job keeps: everything but audio.
bool is_kept_stream(const AVStream *st);

// Tells the demuxer to pass over the packets of each stream not kept
// (keep[i] false), without reading or allocating them (in an MP4 with two
// audio tracks, most of its packets), and so leaves those streams out of
// where the copy starts.
void discard_left_out(AVFormatContext *in, const bool *keep);

// Adds a copy of ist to out. options are the job's HUSHREEL_* bits: with
// HUSHREEL_KEEP_METADATA the stream's tags come along, otherwise only the
// tags an attachment cannot be stored without. Returns 0 or a negative
// FFmpeg error code.
int add_copied_stream(AVFormatContext *out, const AVStream *ist, uint32_t options);

// Marks the first stream of each media type default where the type has
// several streams and none is default, skipping attached pictures.
void mark_default_streams(AVFormatContext *out);

// Copies the container's tags and its chapters, shifted by the input's
// start as the packets are. Returns 0 or a negative FFmpeg error code.
int copy_container_metadata(AVFormatContext *out, const AVFormatContext *in);

// Sets out's "encoder" tag back to in's own under HUSHREEL_KEEP_METADATA,
// else leaves none: libavformat gives it its own name when it sets a muxer
// up (avformat_init_output), which is when to call this. With tool_tag the
// same goes for "encoding_tool", which MP4's muxer writes where its
// demuxer reads "encoder" from. Matroska still names libavformat as the
// muxing application, which its demuxer shows as the encoder where the
// file has no tag of that name.
int restore_encoder_tag(AVFormatContext *out, const AVFormatContext *in, uint32_t options, bool tool_tag);

#endif
