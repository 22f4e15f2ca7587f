// The options a job gives the muxer when it writes the output's header.
#ifndef HUSHREEL_MUXER_OPTIONS_H
#define HUSHREEL_MUXER_OPTIONS_H

struct AVDictionary;
struct AVOutputFormat;

// Sets into *options what the job asks of format's muxer: for Matroska and
// WebM, no CRC-32 elements. Sets nothing for a muxer without such an option.
// Returns 0 or a negative FFmpeg error code; the caller frees *options.
int muxer_header_options(const AVOutputFormat *format, AVDictionary **options);

#endif
