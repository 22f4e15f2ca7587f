// The output of a copy by boxes as pieces in order: runs of the input's
// bytes, and bytes made in memory (the edited moov, each media data box's
// new header). Every top-level box but moov and mdat, and a trailer after
// the last box, is one run as it is; an mdat keeps every byte but those
// that only removed tracks' chunks or auxiliary information use.
#ifndef HUSHREEL_KEPT_RUNS_H
#define HUSHREEL_KEPT_RUNS_H

#include <cstdint>

#include "box_reader.h"
#include "grow_array.h"
#include "sample_tables.h"

struct copy_piece {
    uint64_t in_offset;  // of its input bytes; for memory, of the box it stands for
    uint64_t out_offset; // where it goes in the output
    uint64_t size;
    int32_t memory; // -1 for input bytes, 0 for the moov, k + 1 for the k-th mdat header
};

struct mdat_header {
    uint8_t bytes[16];
};

struct kept_layout {
    grow_array<copy_piece> pieces; // in output order, which is also input order
    grow_array<mdat_header> headers;
    uint64_t moov_in;  // the moov's offset in the input
    uint64_t moov_out; // and in the output
    uint64_t size;     // of the output
};

// What the layout is made from. kept holds every kept track's chunks, then
// their auxiliary information, removed the same of every removed track;
// lay_out_runs sorts and merges them. Chunks must lie in media data boxes,
// auxiliary information there or in the moov.
struct run_sources {
    const top_level *top;
    uint64_t file_size;
    uint64_t moov_size; // of the output's moov
    grow_array<byte_range> *kept;
    size_t kept_chunks; // the first ones of kept
    grow_array<byte_range> *removed;
    size_t removed_chunks;
};

// Lays out the output. Returns null, or why the box path does not take the
// file (a kept chunk outside every media data box, more than one moov).
const char *lay_out_runs(const run_sources &src, kept_layout *l);

// Where a byte of the input is in the output, for a byte of an input run;
// false for any other.
bool kept_offset_out(const kept_layout &l, uint64_t in, uint64_t *out);

void release(kept_layout *l);

#endif
