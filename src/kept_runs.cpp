/*
 * Turns the chunk ranges of kept and removed tracks into the ordered pieces that make up the
 * output. Ranges are first checked against the top-level boxes, then sorted and merged, and what
 * removed tracks use alone is worked out by subtraction. One walk over the boxes then emits pieces
 * through a shared builder, whose running output offset gives each new piece its place. The
 * finished layout can translate an input offset to its output offset by binary search.
 */
#include "kept_runs.h"

#include <algorithm>

namespace {

// Sorts ranges and merges those that touch or overlap.
void merge_ranges(grow_array<byte_range> *r) {
    std::sort(r->data, r->data + r->size, [](const byte_range &a, const byte_range &b) { return a.offset < b.offset; });
    size_t n = 0;
    for (size_t i = 0; i < r->size; ++i) {
        const byte_range &x = r->data[i];
        // Example: {100, 50} and {150, 10} touch and become {100, 60}. The maximum below matters
        // when x ends inside the previous range, which must not shrink.
        if (n > 0 && x.offset <= r->data[n - 1].offset + r->data[n - 1].size) {
            byte_range &last = r->data[n - 1];
            last.size = std::max(last.offset + last.size, x.offset + x.size) - last.offset;
        } else {
            r->data[n++] = x;
        }
    }
    r->size = n;
}

// Whether every range lies inside one media data box; the ranges from
// index chunks on (auxiliary information) may lie in the moov instead. The
// top-level boxes are in file order, so each range's box is found by a
// binary search.
bool inside_boxes(const grow_array<byte_range> &ranges, size_t chunks, const top_level &top) {
    const box *boxes = top.boxes.data;
    for (size_t i = 0; i < ranges.size; ++i) {
        const byte_range &r = ranges.data[i];
        size_t lo = 0, hi = top.boxes.size;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (boxes[mid].offset <= r.offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        // lo is now the number of boxes that start at or before the range, so the candidate is the
        // one before it; 0 means the range precedes the first box.
        if (lo == 0) return false;
        const box &b = boxes[lo - 1];
        const bool media = b.type == fourcc("mdat") || (i >= chunks && b.type == fourcc("moov"));
        if (!media || r.offset < payload_offset(b) || r.offset + r.size > box_end(b)) return false;
    }
    return true;
}

struct builder {
    kept_layout *l;
    uint64_t out;
};

bool add_piece(builder *b, uint64_t in_offset, uint64_t size, int32_t memory) {
    grow_array<copy_piece> &p = b->l->pieces;
    if (size == 0) return true;
    // Input runs that follow on in the input share a piece: 0 to 32 and 32 to 40 become one of 40
    // bytes. Memory pieces stay separate.
    if (memory < 0 && p.size > 0 && p.data[p.size - 1].memory < 0 &&
        p.data[p.size - 1].in_offset + p.data[p.size - 1].size == in_offset) {
        p.data[p.size - 1].size += size;
    } else if (!push(&p, copy_piece{in_offset, b->out, size, memory})) {
        return false;
    }
    b->out += size;
    return true;
}

// An mdat: its new header, then its payload less the dropped ranges (sorted)
// from *next on.
bool add_media_data(builder *b, const box &mdat, const grow_array<byte_range> &dropped, size_t *next) {
    const uint64_t end = box_end(mdat);
    uint64_t dropped_bytes = 0;
    // Sums without moving *next, because the header goes out before the payload and needs the
    // final size; the loop further down walks the same ranges again.
    for (size_t i = *next; i < dropped.size && dropped.data[i].offset < end; ++i)
        dropped_bytes += dropped.data[i].size;
    mdat_header h{};
    const uint64_t size = mdat.size - dropped_bytes;
    uint8_t *p = h.bytes;
    write_u32(p + 4, fourcc("mdat"));
    // The header keeps its length, even if a 64-bit size would now fit in 32 bits. Dropping bytes
    // only shrinks the box, so a 32-bit size still fits.
    if (mdat.header == 16) {
        write_u32(p, 1);
        write_u64(p + 8, size);
    } else {
        // A size of 0 (to the end of the file) stays 0: the box is still last.
        write_u32(p, mdat.to_end ? 0 : static_cast<uint32_t>(size));
    }
    // The push comes first, so the array's new size is already k + 1, leaving 0 for the moov.
    if (!push(&b->l->headers, h) || !add_piece(b, mdat.offset, mdat.header, static_cast<int32_t>(b->l->headers.size)))
        return false;
    // Example: an mdat at 40 of 1000 bytes with an 8-byte header, dropping {140, 300}, gives runs
    // {48, 92} and {440, 600}; with the header that is 700.
    uint64_t at = payload_offset(mdat);
    for (; *next < dropped.size && dropped.data[*next].offset < end; ++*next) {
        const byte_range &d = dropped.data[*next];
        if (!add_piece(b, at, d.offset - at, -1)) return false;
        at = d.offset + d.size;
    }
    return add_piece(b, at, end - at, -1);
}

// The bytes of removed ranges that no kept range uses, within media data.
bool subtract(const grow_array<byte_range> &removed, const grow_array<byte_range> &kept, grow_array<byte_range> *out) {
    size_t k = 0;
    for (size_t i = 0; i < removed.size; ++i) {
        uint64_t at = removed.data[i].offset;
        const uint64_t end = at + removed.data[i].size;
        while (k < kept.size && kept.data[k].offset + kept.data[k].size <= at)
            ++k;
        // j runs ahead while k stays, since a kept range may reach into the next removed one too.
        // Removed {100, 100} less kept {120, 30} and {190, 20} leaves {100, 20} and {150, 40}.
        for (size_t j = k; at < end; ++j) {
            const uint64_t next = j < kept.size ? std::min(kept.data[j].offset, end) : end;
            if (next > at && !push(out, byte_range{at, next - at})) return false;
            if (j >= kept.size || kept.data[j].offset >= end) break;
            at = std::max(at, kept.data[j].offset + kept.data[j].size);
        }
    }
    return true;
}

} // namespace

const char *lay_out_runs(const run_sources &src, kept_layout *l) {
    *l = kept_layout{};
    // Must precede the merging: the chunk counts refer to the unsorted order.
    if (!inside_boxes(*src.kept, src.kept_chunks, *src.top) ||
        !inside_boxes(*src.removed, src.removed_chunks, *src.top))
        return "a chunk outside every media data box";
    merge_ranges(src.kept);
    merge_ranges(src.removed);
    grow_array<byte_range> dropped{};
    if (!subtract(*src.removed, *src.kept, &dropped)) return "out of memory";
    builder b{l, 0};
    size_t next = 0;
    int moov_count = 0;
    const char *why = nullptr;
    for (size_t i = 0; i < src.top->boxes.size && !why; ++i) {
        const box &x = src.top->boxes.data[i];
        // Dropped bytes in the moov (a removed track's information there) go with its trak.
        while (next < dropped.size && dropped.data[next].offset < x.offset)
            ++next;
        bool ok = true;
        if (x.type == fourcc("moov")) {
            ++moov_count;
            l->moov_in = x.offset;
            l->moov_out = b.out;
            // Takes the edited moov's size, so later pieces shift by the difference from the old
            // one.
            ok = add_piece(&b, x.offset, src.moov_size, 0);
            while (next < dropped.size && dropped.data[next].offset < box_end(x))
                ++next;
        } else if (x.type == fourcc("mdat")) {
            ok = add_media_data(&b, x, dropped, &next);
        } else {
            ok = add_piece(&b, x.offset, x.size, -1);
        }
        if (!ok) why = "out of memory";
    }
    if (!why && !add_piece(&b, src.top->trailer_offset, src.file_size - src.top->trailer_offset, -1))
        why = "out of memory";
    if (!why && moov_count != 1) why = "not one movie box";
    l->size = b.out;
    release(&dropped);
    return why;
}

bool kept_offset_out(const kept_layout &l, uint64_t in, uint64_t *out) {
    const copy_piece *p = l.pieces.data;
    size_t lo = 0, hi = l.pieces.size;
    // The last input run that starts at or before in.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (p[mid].in_offset <= in)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Steps back over memory pieces to the nearest input run. If that ends before the byte, the
    // byte was dropped or belongs to a replaced header or moov.
    for (size_t i = lo; i-- > 0;) {
        if (p[i].memory >= 0) continue;
        if (in < p[i].in_offset + p[i].size) {
            *out = p[i].out_offset + (in - p[i].in_offset);
            return true;
        }
        break;
    }
    return false;
}

void release(kept_layout *l) {
    release(&l->pieces);
    release(&l->headers);
}
