// The options a job gives the muxer when it writes the output's header.
#ifndef HUSHREEL_MUXER_OPTIONS_H
#define HUSHREEL_MUXER_OPTIONS_H

#include <cstdint>

struct AVDictionary;
struct AVFormatContext;
struct AVOutputFormat;

// What the output's layout and tags follow of the input.
struct muxer_choices {
    bool index_first;   // an MP4/MOV output puts its index before the media data (fast start)
    bool metadata_keys; // a MOV output writes every container tag as a QuickTime metadata key
    bool bitexact;      // the muxer is told to name no writer (MP4/MOV, which else names itself)
};

// The choices for copying in into format with the job's HUSHREEL_* options:
// fast start where in is an MP4/MOV whose index came first (in_fd is its
// descriptor) and format is an MP4/MOV muxer; metadata keys where format is
// MOV, the job keeps metadata and in has Apple's ("com.apple.") or
// Android's ("com.android.") keys, which only keys can hold (MP4 muxers
// write no iTunes list, title or cover art when asked for keys); bit-exact
// for MP4/MOV, whose muxers otherwise write their own name as the encoding
// tool and change nothing else of a copy for it.
muxer_choices choose_muxer_layout(const AVFormatContext *in, int in_fd, const AVOutputFormat *format, uint32_t options);

// Sets into *options what the job asks of format's muxer: for Matroska and
// WebM, no CRC-32 elements; for MP4/MOV, the choices' flags. Sets nothing
// for a muxer without such options. Returns 0 or a negative FFmpeg error
// code; the caller frees *options.
int muxer_header_options(const AVOutputFormat *format, const muxer_choices &choices, AVDictionary **options);

#endif
