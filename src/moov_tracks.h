// The parts of a movie box (moov) that removing a track reads or changes,
// found in the moov's bytes: each track's header, handler, references and
// sample tables, the movie header and the initial object descriptor.
// Anything that the box path does not fully understand is refused here, so
// the job goes the remux way.
#ifndef HUSHREEL_MOOV_TRACKS_H
#define HUSHREEL_MOOV_TRACKS_H

#include <cstdint>

#include "box_reader.h"

constexpr int MAX_AUX_PAIRS = 4;
// The most tracks read: the edit looks at every track's references for each
// track, and real files have a few.
constexpr size_t MAX_TRACKS = 256;

// Each box is within the moov's bytes; a size of 0 marks one that is absent.
struct track_boxes {
    uint32_t id;         // tkhd's track ID
    uint32_t handler;    // hdlr's handler type: 'vide', 'soun', 'hint', 'meta', 'text', 'tmcd', ...
    bool enabled;        // tkhd's enabled flag
    uint32_t timescale;  // mdhd's
    uint64_t duration;   // tkhd's, in the movie's timescale
    int64_t media_start; // the first edit's media time, 0 without edits
    box trak, tkhd, tref;
    box stsz, stco, stsc, stts, ctts, stss; // stsz may be stz2, stco co64
    box saiz[MAX_AUX_PAIRS], saio[MAX_AUX_PAIRS];
    int aux_pairs;
};

struct moov_boxes {
    box moov, mvhd, iods;
    grow_array<track_boxes> tracks;
};

// Reads the moov whose size bytes are at data. Returns null, or why the box
// path does not take the file.
const char *read_moov(const uint8_t *data, uint64_t size, moov_boxes *m);

void release(moov_boxes *m);

#endif
