// The copy by boxes of an MP4 or MOV file written back as the same kind of
// file: decided at the start, for a job that keeps metadata, and planned
// there in full before anything is written. A file that the plan does not
// fully understand (fragments, a compressed moov, media in other files,
// item locations, tables that disagree or point outside the file, a moov
// over MAX_MOOV_BYTES) goes the remux way instead.
#ifndef HUSHREEL_BOX_PLAN_H
#define HUSHREEL_BOX_PLAN_H

#include <cstdint>

#include "grow_array.h"
#include "kept_runs.h"
#include "sample_tables.h"

struct AVFormatContext;

// The largest moov read into memory: a day of 60 fps video with AAC needs
// about 200 MB.
constexpr uint64_t MAX_MOOV_BYTES = uint64_t{512} << 20;

// A kept track, as its samples name it.
struct kept_track {
    int32_t stream;      // the input stream's index
    uint32_t timescale;  // of its sample times
    int64_t media_start; // the media time its edit list starts at
};

struct box_plan {
    kept_layout layout;
    uint8_t *moov;                   // the output's moov, layout.pieces' memory 0; owned
    grow_array<kept_sample> samples; // every kept sample, by offset in the input
    grow_array<kept_track> tracks;
    grow_array<int32_t> removed_streams; // the input streams of the tracks that go: audio, and what goes with it
};

// Whether a job takes the box path, as far as the arguments say: it keeps
// metadata, libavformat reads the input with its MP4/MOV demuxer, and the
// output's name has the input's extension (case aside).
bool box_path_applies(const AVFormatContext *in, const char *in_path, const char *out_path, uint32_t options);

// Plans the copy of the input open on fd, of file_size bytes, whose streams
// libavformat gives in in. Returns null, or why the file goes the remux way;
// release the plan either way.
const char *build_box_plan(int fd, uint64_t file_size, const AVFormatContext *in, box_plan *p);

void release(box_plan *p);

#endif
