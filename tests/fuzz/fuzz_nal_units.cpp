// hash_nal_units on arbitrary payloads, in both storages, against its rule:
// a payload that parses as units after lengths hashes as the same units
// written after start codes, with delimiters and parameter sets added,
// where no unit holds two zero bytes in a row (which start codes cannot
// carry) or ends in a zero byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nal_units.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

bool fits_after_start_codes(const uint8_t *unit, size_t size) {
    if (size == 0 || unit[size - 1] == 0) return false;
    for (size_t i = 0; i + 1 < size; ++i)
        if (unit[i] == 0 && unit[i + 1] == 0) return false;
    return true;
}

// The units of a length-prefixed payload written after start codes, each
// preceded by a delimiter; false where one cannot be written so.
bool rewritten_after_start_codes(int codec_id, int length_size, const uint8_t *data, size_t size,
                                 std::vector<uint8_t> *out) {
    const std::vector<uint8_t> delimiter = codec_id == AV_CODEC_ID_H264
                                               ? std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0}
                                               : std::vector<uint8_t>{0, 0, 0, 1, 0x46, 0x01, 0x50};
    size_t at = 0;
    while (at < size) {
        size_t length = 0;
        for (int i = 0; i < length_size; ++i)
            length = (length << 8) | data[at + static_cast<size_t>(i)];
        at += static_cast<size_t>(length_size);
        if (length > 0 && !fits_after_start_codes(data + at, length)) return false;
        out->insert(out->end(), delimiter.begin(), delimiter.end());
        if (length > 0) {
            const uint8_t start_code[] = {0, 0, 1};
            out->insert(out->end(), start_code, start_code + 3);
            out->insert(out->end(), data + at, data + at + length);
        }
        at += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int codec_id = (data[0] & 0x80) != 0 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const int length_size = (data[0] & 3) + 1;
    const uint8_t *payload = data + 1;
    const size_t payload_size = size - 1;
    // Exactly the payload, so that a read past it is caught.
    const std::vector<uint8_t> exact(payload, payload + payload_size);
    uint64_t start_code_hash = 0;
    (void)hash_nal_units(codec_id, 0, exact.data(), exact.size(), &start_code_hash);
    uint64_t length_hash = 0;
    if (!hash_nal_units(codec_id, length_size, exact.data(), exact.size(), &length_hash)) return 0;
    std::vector<uint8_t> rewritten;
    if (!rewritten_after_start_codes(codec_id, length_size, exact.data(), exact.size(), &rewritten)) return 0;
    uint64_t rewritten_hash = 0;
    const bool parsed = hash_nal_units(codec_id, 0, rewritten.data(), rewritten.size(), &rewritten_hash);
    if (!rewritten.empty() && (!parsed || rewritten_hash != length_hash)) std::abort();
    return 0;
}
