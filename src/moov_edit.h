// The movie box of a file with tracks removed: which further tracks go with
// them (a hint track that names one, a metadata track that describes only
// removed ones), and the edits to the moov's bytes. Only these change: the
// removed traks go; track references to them go or become 0; a chapter track
// that only removed tracks referred to is referred to from a kept one; the
// initial object descriptor loses their ES_ID_Inc and its audio profile;
// the movie header's duration is the kept tracks'; chunk and auxiliary
// information offsets follow their bytes; box sizes follow their contents.
#ifndef HUSHREEL_MOOV_EDIT_H
#define HUSHREEL_MOOV_EDIT_H

#include <cstdint>

#include "grow_array.h"
#include "moov_tracks.h"

constexpr int MAX_SPLICE_OWNERS = 3;
constexpr int MAX_INSERTED = 40;

// Bytes taken out of the input's moov and bytes put in their place.
struct moov_splice {
    uint64_t offset;  // in the input's moov
    uint64_t removed; // bytes taken out from offset
    uint32_t inserted_size;
    uint8_t inserted[MAX_INSERTED];
    uint64_t owners[MAX_SPLICE_OWNERS]; // the boxes below moov whose size changes with it
    int owner_count;
    int64_t shift; // the bytes this splice and those before it add, less those they take out
};

// The most splices: real files need a few per removed track, and each is
// looked at for every resized box.
constexpr size_t MAX_SPLICES = 4096;

// A value written in place over bytes of the input's moov, big-endian, in
// width bytes; as an MPEG-4 descriptor length (7 bits a byte) where
// descriptor_length.
struct moov_patch {
    uint64_t offset;
    uint64_t value;
    uint32_t width;
    bool descriptor_length;
};

struct moov_edit {
    grow_array<moov_splice> splices; // by offset; an insertion before a removal at the same offset
    grow_array<moov_patch> patches;
    uint64_t size;     // of the output's moov
    uint64_t duration; // the movie header's, from the kept tracks
};

// Decides the edits of a moov whose tracks with removed[i] set go, adding
// the tracks that go with them to removed. Returns null, or why the box path
// does not take the file.
const char *plan_moov_edit(const uint8_t *moov, const moov_boxes &m, bool *removed, moov_edit *e);

// Where a byte of the input's moov, not one taken out, is in the output's.
uint64_t moov_offset_out(const moov_edit &e, uint64_t in);

// Whether a byte of the input's moov stays (is not in a splice's removed bytes).
bool moov_byte_kept(const moov_edit &e, uint64_t in);

void release(moov_edit *e);

#endif
