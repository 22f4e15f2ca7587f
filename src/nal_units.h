// The NAL units of an H.264 or HEVC packet, whichever way a container stores
// them: after start codes (MPEG-TS, raw streams) or after a length of one to
// four bytes (MP4, Matroska). Two copies of one stream hold the same units
// even where one container stores them the other way, a copy into MPEG-TS
// added access-unit delimiters, or the parameter sets moved between the
// stream header and the packets.
#ifndef HUSHREEL_NAL_UNITS_H
#define HUSHREEL_NAL_UNITS_H

#include <cstddef>
#include <cstdint>

// True for the codecs whose payload is a sequence of NAL units.
bool has_nal_units(int codec_id);

// How a stream's packets store their units, from its header: the length's
// size (1 to 4) where the extradata is an avcC or hvcC record, else 0 for
// start codes.
int nal_length_size(int codec_id, const uint8_t *extradata, int extradata_size);

// Hashes the units of one packet in order, each with its length, leaving out
// access-unit delimiters and parameter sets. False when the payload is not a
// sequence of units stored that way.
bool hash_nal_units(int codec_id, int length_size, const uint8_t *data, size_t size, uint64_t *hash);

#endif
