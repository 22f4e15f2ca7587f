#include "nal_units.h"

#define XXH_STATIC_LINKING_ONLY // XXH3_state_t on the stack
#include <xxhash.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

// The units a copy may add, drop or move without changing the pictures.
bool is_framing_unit(int codec_id, uint8_t header) {
    if (codec_id == AV_CODEC_ID_H264) {
        const int type = header & 0x1f;
        return type == 7 || type == 8 || type == 9 || type == 13; // SPS, PPS, AUD, SPS extension
    }
    const int type = (header >> 1) & 0x3f;
    return type >= 32 && type <= 35; // VPS, SPS, PPS, AUD
}

// Adds one unit to the hash; the trailing zero bytes before the next start
// code belong to no unit.
void add_unit(XXH3_state_t *state, int codec_id, const uint8_t *unit, size_t size) {
    while (size > 0 && unit[size - 1] == 0)
        --size;
    if (size == 0 || is_framing_unit(codec_id, unit[0])) return;
    const auto length = static_cast<uint32_t>(size);
    (void)XXH3_64bits_update(state, &length, sizeof length);
    (void)XXH3_64bits_update(state, unit, size);
}

// The offset just past the next start code at or after at, or size.
size_t after_start_code(const uint8_t *data, size_t size, size_t at, size_t *code_begin) {
    for (size_t i = at; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            *code_begin = i;
            return i + 3;
        }
    }
    *code_begin = size;
    return size;
}

bool add_start_code_units(XXH3_state_t *state, int codec_id, const uint8_t *data, size_t size) {
    size_t code = 0;
    size_t begin = after_start_code(data, size, 0, &code);
    // Anything but zeros before the first start code is no unit.
    for (size_t i = 0; i < code; ++i)
        if (data[i] != 0) return false;
    while (begin < size) {
        size_t next_code = 0;
        const size_t next = after_start_code(data, size, begin, &next_code);
        add_unit(state, codec_id, data + begin, next_code - begin);
        begin = next;
    }
    return code < size;
}

bool add_length_prefixed_units(XXH3_state_t *state, int codec_id, int length_size, const uint8_t *data, size_t size) {
    const auto prefix = static_cast<size_t>(length_size);
    size_t at = 0;
    while (at < size) {
        if (size - at < prefix) return false;
        size_t length = 0;
        for (size_t i = 0; i < prefix; ++i)
            length = (length << 8) | data[at + i];
        at += prefix;
        if (length > size - at) return false;
        add_unit(state, codec_id, data + at, length);
        at += length;
    }
    return true;
}

} // namespace

bool has_nal_units(int codec_id) {
    return codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC;
}

int nal_length_size(int codec_id, const uint8_t *extradata, int extradata_size) {
    if (!extradata || extradata_size < 1 || extradata[0] != 1) return 0;
    if (codec_id == AV_CODEC_ID_H264 && extradata_size >= 7) return (extradata[4] & 3) + 1;
    if (codec_id == AV_CODEC_ID_HEVC && extradata_size >= 23) return (extradata[21] & 3) + 1;
    return 0;
}

bool hash_nal_units(int codec_id, int length_size, const uint8_t *data, size_t size, uint64_t *hash) {
    XXH3_state_t state;
    if (XXH3_64bits_reset(&state) != XXH_OK) return false;
    const bool parsed = length_size > 0 ? add_length_prefixed_units(&state, codec_id, length_size, data, size)
                                        : add_start_code_units(&state, codec_id, data, size);
    *hash = XXH3_64bits_digest(&state);
    return parsed;
}
