/*
 * Builds the output's moov in one buffer. write_moov first copies the input's bytes around the
 * splices, then overwrites fields in that copy: box sizes, patches, the movie's duration and the
 * kept tracks' offsets. The later steps find their places in the copy with moov_offset_out, so the
 * copy must come first and e must be a finished plan.
 */
#include "moov_write.h"

#include <cstring>

#include "sample_tables.h"

namespace {

// The new size of a box below moov that the splices resize.
uint64_t resized(const moov_edit &e, uint64_t owner, uint64_t size) {
    // A box can own several splices: one of 28 bytes that loses two 4-byte IDs becomes 20.
    for (size_t i = 0; i < e.splices.size; ++i) {
        const moov_splice &s = e.splices.data[i];
        for (int k = 0; k < s.owner_count; ++k)
            if (s.owners[k] == owner) size = size + s.inserted_size - s.removed;
    }
    return size;
}

void write_size(const uint8_t *moov, const moov_edit &e, uint64_t owner, uint8_t *out) {
    // A size field of 1 means that the real size is in the 8 bytes after the type. The old size is
    // read from the input, so writing the same box again gives the same result.
    const bool wide = read_u32(moov + owner) == 1;
    const uint64_t size = resized(e, owner, wide ? read_u64(moov + owner + 8) : read_u32(moov + owner));
    uint8_t *at = out + moov_offset_out(e, owner);
    if (wide)
        write_u64(at + 8, size);
    else
        write_u32(at, static_cast<uint32_t>(size));
}

void write_patch(const moov_patch &p, uint8_t *at) {
    for (uint32_t i = 0; i < p.width; ++i) {
        // Highest bits first: 133 as a two-byte descriptor length becomes 0x81 0x05, with the top
        // bit set on all bytes but the last.
        const uint32_t shift = (p.width - 1 - i) * (p.descriptor_length ? 7 : 8);
        const auto byte = static_cast<uint8_t>(p.value >> shift);
        at[i] = p.descriptor_length ? static_cast<uint8_t>((byte & 0x7f) | (i + 1 < p.width ? 0x80 : 0)) : byte;
    }
}

// Moves every offset of a table (stco, co64, saio) through map.
const char *move_offsets(const uint8_t *moov, const moov_edit &e, uint64_t first, uint32_t count, bool wide,
                         offset_map map, const void *context, uint8_t *out) {
    const uint64_t width = wide ? 8 : 4;
    // One look-up serves the whole table, as the planned splices do not fall inside a kept track's
    // sample tables.
    uint8_t *at = out + moov_offset_out(e, first);
    for (uint32_t i = 0; i < count; ++i, at += width) {
        const uint8_t *entry = moov + first + i * width;
        uint64_t moved = 0;
        if (!map(context, wide ? read_u64(entry) : read_u32(entry), &moved)) return "an offset to no kept byte";
        // Entries keep their width, as the plan has already fixed the box sizes.
        if (!wide && moved > UINT32_MAX) return "an offset that no longer fits";
        if (wide)
            write_u64(at, moved);
        else
            write_u32(at, static_cast<uint32_t>(moved));
    }
    return nullptr;
}

const char *move_track_offsets(const uint8_t *moov, const moov_edit &e, const track_boxes &t, offset_map map,
                               const void *context, uint8_t *out) {
    uint64_t first = 0;
    uint32_t count = 0;
    bool wide = false;
    if (!chunk_offset_entries(moov, t.stco, &first, &count, &wide)) return "a damaged chunk offset table";
    const char *why = move_offsets(moov, e, first, count, wide, map, context, out);
    for (int pair = 0; pair < t.aux_pairs && !why; ++pair) {
        if (!saio_entries(moov, t.saio[pair], &first, &count, &wide)) return "damaged auxiliary information";
        why = move_offsets(moov, e, first, count, wide, map, context, out);
    }
    return why;
}

} // namespace

const char *write_moov(const uint8_t *moov, const moov_boxes &m, const bool *removed, const moov_edit &e,
                       offset_map map, const void *context, uint8_t *out) {
    uint64_t from = 0, to = 0;
    for (size_t i = 0; i < e.splices.size; ++i) {
        const moov_splice &s = e.splices.data[i];
        // Relies on the order and the check for overlaps in order_splices; a splice that started
        // before from would make this length wrap.
        std::memcpy(out + to, moov + from, s.offset - from);
        to += s.offset - from;
        std::memcpy(out + to, s.inserted, s.inserted_size);
        to += s.inserted_size;
        from = s.offset + s.removed;
    }
    std::memcpy(out + to, moov + from, m.moov.size - from);
    // A 16-byte header carries a 64-bit size after the type. The moov is not among the splices'
    // owners, so its size is written here.
    if (m.moov.header == 16)
        write_u64(out + 8, e.size);
    else
        write_u32(out, static_cast<uint32_t>(e.size));
    for (size_t i = 0; i < e.splices.size; ++i)
        for (int k = 0; k < e.splices.data[i].owner_count; ++k)
            write_size(moov, e, e.splices.data[i].owners[k], out);
    for (size_t i = 0; i < e.patches.size; ++i)
        write_patch(e.patches.data[i], out + moov_offset_out(e, e.patches.data[i].offset));
    // After version and flags come two times and the timescale, then the duration: 8 + 8 + 4 = 20
    // bytes on in version 1, 4 + 4 + 4 = 12 in version 0.
    const uint64_t duration_at = payload_offset(m.mvhd) + 4 + (moov[payload_offset(m.mvhd)] == 1 ? 20 : 12);
    if (moov[payload_offset(m.mvhd)] == 1)
        write_u64(out + moov_offset_out(e, duration_at), e.duration);
    else if (e.duration <= UINT32_MAX)
        write_u32(out + moov_offset_out(e, duration_at), static_cast<uint32_t>(e.duration));
    else
        return "a duration that no longer fits";
    // A removed track's tables have no place in the output, and their offsets may point at media
    // that is not kept.
    for (size_t i = 0; i < m.tracks.size; ++i) {
        if (removed[i]) continue;
        if (const char *why = move_track_offsets(moov, e, m.tracks.data[i], map, context, out)) return why;
    }
    return nullptr;
}
