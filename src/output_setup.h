// The output of a job up to its header, shared by the job and the plan, as
// steps they both run in this order: the container chosen from the output's
// name and the streams kept (after the trials under
// HUSHREEL_DROP_UNSTORABLE); their parameters, the metadata and chapters
// and the multiplex delay; the header itself. The job writes the header
// into its file, the plan into memory.
#ifndef HUSHREEL_OUTPUT_SETUP_H
#define HUSHREEL_OUTPUT_SETUP_H

#include <cstdint>

#include "muxer_options.h"

struct AVFormatContext;
struct AVIOContext;

struct output_setup {
    const AVFormatContext *in; // the open input; not owned
    int in_fd;                 // its descriptor; not owned
    uint32_t options;          // the job's HUSHREEL_* bits
    bool *keep;                // one per input stream: copied into the output
    int32_t *out_index;        // one per input stream: the output stream it goes to, or -1
    int32_t *dropped;          // the first input indexes left out, up to MAX_DROPPED_LISTED; not owned
    int32_t dropped_count;     // every stream left out, listed or not
    int32_t refused_stream;    // the input index the header refused, or -1
    int reason;                // the AVERROR behind a failure, 0 for none (a refused stream is its own reason)
    muxer_choices choices;     // the output's layout and tags, chosen with its container
    AVFormatContext *out;      // owned
};

// Prepares a set-up for the input's streams, keeping every stream but audio.
// in_fd is the input's descriptor, which the set-up reads box headers
// from. dropped has room for MAX_DROPPED_LISTED indexes. Returns 0 or a
// negative FFmpeg error code.
int output_setup_init(output_setup *o, const AVFormatContext *in, int in_fd, uint32_t options, int32_t *dropped);

// Makes the output context for out_path's container, chooses its layout and
// tags (muxer_choices) and, under
// HUSHREEL_DROP_UNSTORABLE, leaves out the streams its trials refuse.
// Returns null, or the job's failure text.
const char *output_setup_choose_streams(output_setup *o, const char *out_path);

// Adds the kept streams to the output, with the metadata and chapters the
// options ask for and the multiplex delay of FFmpeg's stream copy. Returns
// null, or the job's failure text with reason set.
const char *output_setup_add_streams(output_setup *o);

// Writes the header through io, which stays the caller's, with the options
// the job gives its muxer (muxer_header_options). The container's "encoder"
// tag, which libavformat sets to its own name when it sets the muxer up, is
// the input's own again under HUSHREEL_KEEP_METADATA, else none. A MOV that
// writes metadata keys leaves out the tags of the input's own boxes
// (brands, creation time), which its muxer writes where they belong.
// Returns null, or the job's failure text with refused_stream set where a
// stream is to blame, else reason.
const char *output_setup_write_header(output_setup *o, AVIOContext *io);

// The error of a failed write into out: its I/O's own where it has one (the
// system's, such as ENOSPC), else ret, what the call returned.
int output_write_error(const AVFormatContext *out, int ret);

// Frees what the set-up holds; the I/O given to the header is not touched.
void output_setup_release(output_setup *o);

#endif
