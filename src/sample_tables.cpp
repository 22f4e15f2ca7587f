/*
 * Turns the sample boxes of one track, held in a moov buffer, into byte ranges in the file and,
 * for a kept track, a record per sample. Each box is first checked against its own payload and
 * kept as a pointer into moov. read_sample_tables then walks the chunks in order, taking sample
 * counts from stsc, sizes from stsz or stz2 and places from the chunk offsets, and time_samples
 * fills in the times and sync flags last. read_aux_ranges does the same for auxiliary data. A
 * refusal is returned as a text, and what was appended before it stays in the arrays.
 */
#include "sample_tables.h"

namespace {

// Past this many samples of kept tracks the records would take gigabytes.
constexpr uint64_t MAX_KEPT_SAMPLES = uint64_t{1} << 26;

// A full box's table: its entry count and entries, each entry_size bytes,
// after skip bytes that follow the version and flags.
struct table {
    // Points into the moov buffer, so a table is usable only while that buffer is.
    const uint8_t *entries;
    uint32_t count;
};

bool read_table(const uint8_t *moov, const box &b, uint64_t skip, uint64_t entry_size, table *t) {
    // head is the part before the entries: version and flags, the skipped bytes and the count. For
    // a plain table it is 4 + 4 = 8 bytes.
    uint64_t head = 0;
    if (!add_u64(4 + skip, 4, &head) || payload_size(b) < head) return false;
    const uint8_t *p = moov + payload_offset(b) + 4 + skip;
    t->count = read_u32(p);
    t->entries = p + 4;
    // The product is formed in 64 bits, so a large count cannot wrap and pass. Later reads of
    // entries below count rely on this check.
    return static_cast<uint64_t>(t->count) * entry_size <= payload_size(b) - head;
}

// Sample sizes: stsz (one size for all, or one per sample) or stz2 (packed).
struct sizes {
    const uint8_t *entries;
    uint32_t count;
    // When this is set, entries must not be read: the box need not hold a table.
    uint32_t constant; // stsz's size for every sample, 0 for a table
    uint8_t bits;      // bits per entry of a table
};

bool read_sizes(const uint8_t *moov, const box &b, sizes *s) {
    if (payload_size(b) < 12) return false;
    // Past the version and flags, stsz and stz2 both have four bytes about the size and then the
    // count, so the count is read the same way for either.
    const uint8_t *p = moov + payload_offset(b) + 4;
    s->count = read_u32(p + 4);
    s->entries = p + 8;
    const uint64_t room = payload_size(b) - 12;
    if (b.type == fourcc("stsz")) {
        s->constant = read_u32(p);
        s->bits = 32;
        return s->constant != 0 || uint64_t{s->count} * 4 <= room;
    }
    s->constant = 0;
    // The entry width is the last of those four bytes in stz2.
    s->bits = p[3];
    if (s->bits != 4 && s->bits != 8 && s->bits != 16) return false;
    // Rounded up to whole bytes: 5 samples of 4 bits need (20 + 7) / 8 = 3 bytes.
    return (uint64_t{s->count} * s->bits + 7) / 8 <= room;
}

uint32_t size_of(const sizes &s, uint32_t i) {
    if (s.constant) return s.constant;
    switch (s.bits) {
        // Two samples share a byte, the even one in the high half. For 0x5A, sample 0 has size 5
        // and sample 1 has size 10.
        case 4: return (s.entries[i / 2] >> (i % 2 ? 0 : 4)) & 0xf;
        case 8: return s.entries[i];
        case 16: return read_u16(s.entries + 2 * static_cast<size_t>(i));
        default: return read_u32(s.entries + 4 * static_cast<size_t>(i));
    }
}

// Walks the chunks that stsc describes, in order.
struct chunk_walk {
    table stsc;
    // Moves on as soon as an entry takes effect, so between calls it is the index of the first
    // entry not yet reached.
    uint32_t entry;     // the stsc entry of the current chunk
    uint32_t chunk;     // 1-based number of the next chunk
    uint32_t per_chunk; // samples in the current chunk
};

bool start_walk(const table &stsc, uint32_t chunks, chunk_walk *w) {
    *w = chunk_walk{stsc, 0, 1, 0};
    // Without entries no chunk has a sample count, so that is accepted only for a track with no
    // chunks.
    if (stsc.count == 0) return chunks == 0;
    uint64_t previous = 0;
    for (uint32_t i = 0; i < stsc.count; ++i) {
        // First chunk numbers must rise, stay within the chunk count and come with at least one
        // sample per chunk. As previous starts at 0, number 0 is refused as well.
        const uint32_t first = read_u32(stsc.entries + 12 * static_cast<size_t>(i));
        if (first <= previous || first > chunks || read_u32(stsc.entries + 12 * static_cast<size_t>(i) + 4) == 0)
            return false;
        previous = first;
    }
    // The first entry must begin at chunk 1, or the chunks before it would have no sample count.
    return read_u32(stsc.entries) == 1;
}

// The number of samples in the next chunk.
uint32_t next_chunk(chunk_walk *w) {
    // An entry holds until the next one's first chunk. Entries (1, 3 samples) and (3, 2 samples)
    // over four chunks give 3, 3, 2, 2.
    while (w->entry < w->stsc.count) {
        const uint8_t *e = w->stsc.entries + 12 * static_cast<size_t>(w->entry);
        if (read_u32(e) <= w->chunk) {
            w->per_chunk = read_u32(e + 4);
            ++w->entry;
            continue;
        }
        break;
    }
    ++w->chunk;
    return w->per_chunk;
}

// Gives each sample its dts, pts and sync flag from stts, ctts and stss.
const char *time_samples(const uint8_t *moov, const track_boxes &t, kept_sample *samples, uint32_t count) {
    table stts{}, ctts{}, stss{};
    if (!read_table(moov, t.stts, 0, 8, &stts)) return "a damaged time-to-sample table";
    if (t.ctts.size && !read_table(moov, t.ctts, 0, 8, &ctts)) return "a damaged composition offset table";
    if (t.stss.size && !read_table(moov, t.stss, 0, 4, &stss)) return "a damaged sync sample table";
    // Unsigned sums wrap where hostile deltas overflow, as a signed one may not.
    uint64_t dts = 0;
    uint32_t i = 0;
    for (uint32_t e = 0; e < stts.count; ++e)
        for (uint32_t n = read_u32(stts.entries + 8 * static_cast<size_t>(e)); n > 0 && i < count; --n, ++i) {
            // The delta is added after the sample is stamped, so it is the distance to the next
            // one. Runs of (2, 100) and (1, 50) give 0, 100 and 200.
            samples[i].dts = static_cast<int64_t>(dts);
            dts += read_u32(stts.entries + 8 * static_cast<size_t>(e) + 4);
        }
    if (i != count) return "sample tables that disagree";
    i = 0;
    for (uint32_t e = 0; e < ctts.count; ++e) {
        // The offset is taken as signed and widened with its sign, so the unsigned sum below also
        // works for a negative one: dts 100 with offset -20 gives pts 80.
        const auto offset =
            static_cast<uint64_t>(static_cast<int32_t>(read_u32(ctts.entries + 8 * static_cast<size_t>(e) + 4)));
        for (uint32_t n = read_u32(ctts.entries + 8 * static_cast<size_t>(e)); n > 0 && i < count; --n, ++i)
            samples[i].pts = static_cast<int64_t>(static_cast<uint64_t>(samples[i].dts) + offset);
    }
    if (t.ctts.size && i != count) return "sample tables that disagree";
    // Reached with samples left only when there is no ctts; each is then shown at its decoding
    // time.
    for (; i < count; ++i)
        samples[i].pts = samples[i].dts;
    // Without an stss box every sample is a sync sample. With one, only those it lists are, so an
    // empty box leaves none.
    for (i = 0; i < count; ++i)
        samples[i].sync = t.stss.size ? 0 : 1;
    uint32_t previous = 0;
    for (uint32_t e = 0; e < stss.count; ++e) {
        const uint32_t number = read_u32(stss.entries + 4 * static_cast<size_t>(e));
        // Sample numbers start at 1 and must rise, which also keeps the index below within the
        // samples.
        if (number <= previous || number > count) return "sample tables that disagree";
        samples[number - 1].sync = 1;
        previous = number;
    }
    return nullptr;
}

} // namespace

bool chunk_offset_entries(const uint8_t *moov, const box &stco, uint64_t *first, uint32_t *count, bool *wide) {
    *wide = stco.type == fourcc("co64");
    // The offset returned is counted from the start of moov, not a pointer, so it can also be
    // applied to a copy of the buffer.
    table t{};
    if (!read_table(moov, stco, 0, *wide ? 8 : 4, &t)) return false;
    *first = static_cast<uint64_t>(t.entries - moov);
    *count = t.count;
    return true;
}

bool saio_entries(const uint8_t *moov, const box &saio, uint64_t *first, uint32_t *count, bool *wide) {
    if (payload_size(saio) < 4) return false;
    const uint8_t *head = moov + payload_offset(saio);
    *wide = head[0] != 0;
    table t{};
    // Bit 0 of the flags says that 8 more bytes, the type and its parameter, stand before the
    // count.
    if (!read_table(moov, saio, (head[3] & 1) ? 8 : 0, *wide ? 8 : 4, &t)) return false;
    *first = static_cast<uint64_t>(t.entries - moov);
    *count = t.count;
    return true;
}

const char *read_sample_tables(const uint8_t *moov, const track_boxes &t, uint64_t file_size, uint16_t track,
                               grow_array<byte_range> *chunks, grow_array<kept_sample> *samples) {
    sizes sz{};
    table stsc{};
    uint64_t first_offset = 0;
    uint32_t chunk_count = 0;
    bool wide = false;
    if (!read_sizes(moov, t.stsz, &sz) || !read_table(moov, t.stsc, 0, 12, &stsc) ||
        !chunk_offset_entries(moov, t.stco, &first_offset, &chunk_count, &wide))
        return "a damaged sample table";
    // Constant-size samples each take a byte at least: no more of them than the file holds.
    if (sz.constant && uint64_t{sz.count} > file_size / sz.constant) return "sample tables that point outside the file";
    chunk_walk walk{};
    if (!start_walk(stsc, chunk_count, &walk)) return "sample tables that disagree";
    // Kept tracks share one array, so this marks where the current track's samples begin.
    const size_t kept_before = samples ? samples->size : 0;
    if (samples && (kept_before + sz.count > MAX_KEPT_SAMPLES || !reserve(samples, kept_before + sz.count)))
        return "too many samples";
    // The loop stores ranges and samples without checking for room, and relies on these
    // reservations made for the full counts.
    if (!reserve(chunks, chunks->size + chunk_count)) return "out of memory";
    uint32_t sample = 0;
    for (uint32_t c = 0; c < chunk_count; ++c) {
        const uint8_t *entry = moov + first_offset + static_cast<uint64_t>(c) * (wide ? 8 : 4);
        const uint64_t offset = wide ? read_u64(entry) : read_u32(entry);
        const uint32_t in_chunk = next_chunk(&walk);
        // sample never exceeds sz.count, so the subtraction cannot wrap. This check also keeps the
        // samples stored below within what was reserved.
        if (in_chunk > sz.count - sample) return "sample tables that disagree";
        uint64_t size = 0;
        // Where no sample records are wanted and all sizes are equal, the chunk's size is a single
        // product.
        if (sz.constant && !samples) {
            size = uint64_t{in_chunk} * sz.constant;
        } else {
            for (uint32_t k = 0; k < in_chunk; ++k) {
                const uint32_t bytes = size_of(sz, sample + k);
                // Samples lie back to back in a chunk, so each starts at the chunk's offset plus
                // the sizes before it. Sync, dts and pts stay 0 until time_samples sets them.
                if (samples) samples->data[samples->size++] = kept_sample{offset + size, bytes, track, 0, 0, 0};
                size += bytes;
            }
        }
        sample += in_chunk;
        if (!fits(offset, size, file_size)) return "sample tables that point outside the file";
        if (size) chunks->data[chunks->size++] = byte_range{offset, size};
    }
    // Samples left over after the last chunk have no place in the file.
    if (sample != sz.count) return "sample tables that disagree";
    return samples ? time_samples(moov, t, samples->data + kept_before, sz.count) : nullptr;
}

const char *read_aux_ranges(const uint8_t *moov, const track_boxes &t, uint64_t file_size,
                            grow_array<byte_range> *ranges) {
    for (int pair = 0; pair < t.aux_pairs; ++pair) {
        const box &saiz = t.saiz[pair];
        if (payload_size(saiz) < 4) return "damaged auxiliary information";
        const uint8_t *head = moov + payload_offset(saiz);
        const uint64_t skip = (head[3] & 1) ? 8 : 0;
        // The five bytes are the default size and the 32-bit count, both read below.
        if (payload_size(saiz) < 4 + skip + 5) return "damaged auxiliary information";
        const uint8_t default_size = head[4 + skip];
        const uint32_t count = read_u32(head + 5 + skip);
        const uint8_t *sizes = head + 9 + skip;
        // A default size of 0 means that one size byte per sample follows, so the count may not
        // exceed the bytes left.
        if (!default_size && count > payload_size(saiz) - 9 - skip) return "damaged auxiliary information";
        uint64_t first = 0;
        uint32_t offsets = 0;
        bool wide = false;
        if (!saio_entries(moov, t.saio[pair], &first, &offsets, &wide)) return "damaged auxiliary information";
        // With a single offset the data of all samples is one unbroken run, which one range can
        // describe.
        if (offsets != 1) return "auxiliary information in more than one place";
        uint64_t total = uint64_t{count} * default_size;
        // Adds up the table only without a default size. Sizes 8, 8 and 16 give 32; a default of
        // 16 for 10 samples has already given 160.
        for (uint32_t i = 0; !default_size && i < count; ++i)
            total += sizes[i];
        const uint64_t offset = wide ? read_u64(moov + first) : read_u32(moov + first);
        if (!fits(offset, total, file_size)) return "auxiliary information outside the file";
        if (total != 0 && !push(ranges, byte_range{offset, total})) return "out of memory";
    }
    return nullptr;
}
