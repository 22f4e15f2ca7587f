// Writing the edited moov (see moov_edit.h): the input's bytes with the
// splices, the sizes of the boxes they resize, the patches, the movie's
// duration, and every kept track's chunk and auxiliary information offsets
// moved with their bytes.
#ifndef HUSHREEL_MOOV_WRITE_H
#define HUSHREEL_MOOV_WRITE_H

#include <cstdint>

#include "moov_edit.h"
#include "moov_tracks.h"

// Where a byte of the input file is in the output file; false for one that
// is not kept.
using offset_map = bool (*)(const void *context, uint64_t in, uint64_t *out);

// Writes the output's moov, e.size bytes, into out: the input's with the
// edits, and every kept track's chunk and auxiliary information offsets
// moved through map. Returns null, or why not (an offset that no longer
// fits its field, one that points at no kept byte).
const char *write_moov(const uint8_t *moov, const moov_boxes &m, const bool *removed, const moov_edit &e,
                       offset_map map, const void *context, uint8_t *out);

#endif
