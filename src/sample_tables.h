// A track's sample tables read into plain records: where each chunk is in
// the file, and for a kept track each sample's place, time and sync flag.
// Tables that disagree with each other, or point outside the file, are
// refused, so the job goes the remux way.
#ifndef HUSHREEL_SAMPLE_TABLES_H
#define HUSHREEL_SAMPLE_TABLES_H

#include <cstdint>

#include "grow_array.h"
#include "moov_tracks.h"

struct byte_range {
    uint64_t offset;
    uint64_t size;
};

// One sample of a kept track, in the input file.
struct kept_sample {
    uint64_t offset;
    uint32_t size;
    uint16_t track; // index into the plan's kept tracks
    uint16_t sync;  // 1 for a sync sample (a keyframe)
    int64_t dts;    // in the track's timescale
    int64_t pts;
};

// Appends the track's chunks, each the bytes of its samples, to chunks, and
// with samples (a kept track) its samples to samples, tagged with track.
// Returns null, or why the box path does not take the file.
const char *read_sample_tables(const uint8_t *moov, const track_boxes &t, uint64_t file_size, uint16_t track,
                               grow_array<byte_range> *chunks, grow_array<kept_sample> *samples);

// Appends the byte ranges of the track's auxiliary information (saiz with
// saio) to ranges. Returns null, or why not.
const char *read_aux_ranges(const uint8_t *moov, const track_boxes &t, uint64_t file_size,
                            grow_array<byte_range> *ranges);

// Where a saio box's offsets are in the moov: the first one, how many, and
// whether they are 64-bit. False when the box is too short for them.
bool saio_entries(const uint8_t *moov, const box &saio, uint64_t *first, uint32_t *count, bool *wide);

// The same for a chunk offset box (stco or co64).
bool chunk_offset_entries(const uint8_t *moov, const box &stco, uint64_t *first, uint32_t *count, bool *wide);

#endif
