/*
 * Plans how a moov's bytes change when tracks are taken out, without touching the bytes.
 * plan_moov_edit first widens the removed set until no further track joins it, then records
 * splices (bytes out, bytes in) and patches (values written in place), all at offsets of the
 * input's moov. order_splices then sorts the splices and gives each its running shift.
 * moov_offset_out and moov_byte_kept search that sorted list, so they need a finished plan. The
 * planning steps share one editor, whose refs is overwritten by each read of a track's references.
 */
#include "moov_edit.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// Bounds what repoint_chapters inserts: two 8-byte box headers and four 4-byte IDs make 32 bytes,
// within MAX_INSERTED.
constexpr int MAX_CHAPTER_TRACKS = 4;
// Track references name a few tracks each; lists far longer than the tracks
// a file may have are not references this copy reads.
constexpr size_t MAX_REFERENCE_TYPES = 64;
constexpr uint64_t MAX_REFERENCED_IDS = 4 * MAX_TRACKS;
constexpr uint8_t IOD_TAG = 0x02, MP4_IOD_TAG = 0x10, ES_ID_INC_TAG = 0x0E;

// The track references of one track, read from its tref.
struct references {
    grow_array<box> types;
};

// Refills r with the track's reference types. A track without a tref gives an empty list and
// success, so callers need no separate case for it.
bool read_references(const uint8_t *moov, const track_boxes &t, references *r) {
    r->types.size = 0;
    if (!t.tref.size) return true;
    if (!read_children(moov, t.tref, payload_offset(t.tref), &r->types) || r->types.size > MAX_REFERENCE_TYPES)
        return false;
    for (size_t i = 0; i < r->types.size; ++i) {
        const uint64_t size = payload_size(r->types.data[i]);
        // IDs are 4 bytes each, so a payload of 10 bytes is refused; id_at can then read any index
        // below id_count without leaving the box.
        if (size % 4 != 0 || size / 4 > MAX_REFERENCED_IDS) return false;
    }
    return true;
}

uint32_t id_count(const box &type) {
    return static_cast<uint32_t>(payload_size(type) / 4);
}

uint32_t id_at(const uint8_t *moov, const box &type, uint32_t i) {
    return read_u32(moov + payload_offset(type) + 4 * static_cast<uint64_t>(i));
}

bool is_removed(const moov_boxes &m, const bool *removed, uint32_t id) {
    for (size_t i = 0; i < m.tracks.size; ++i)
        if (m.tracks.data[i].id == id) return removed[i];
    // An ID that no track carries counts as kept, so a reference to it is left as it was.
    return false;
}

// How many of a reference type's IDs name removed tracks.
uint32_t removed_count(const uint8_t *moov, const moov_boxes &m, const bool *removed, const box &type) {
    uint32_t named = 0;
    for (uint32_t k = 0; k < id_count(type); ++k)
        if (is_removed(m, removed, id_at(moov, type, k))) ++named;
    return named;
}

// Whether a track goes with the removed ones: a hint track that names any
// of them, a metadata track that describes (cdsc) only removed tracks.
bool goes_with_removed(const uint8_t *moov, const moov_boxes &m, const bool *removed, const track_boxes &t,
                       const references &r) {
    for (size_t i = 0; i < r.types.size; ++i) {
        const box &type = r.types.data[i];
        const uint32_t named = removed_count(moov, m, removed, type);
        if (t.handler == fourcc("hint") && named > 0) return true;
        // A cdsc of tracks 2 and 3 with only 2 removed has 1 of 2 named, so the track stays. An
        // empty cdsc does not take its track along.
        if (t.handler == fourcc("meta") && type.type == fourcc("cdsc") && id_count(type) > 0 && named == id_count(type))
            return true;
    }
    return false;
}

struct editor {
    const uint8_t *moov;
    const moov_boxes *m;
    bool *removed;
    moov_edit *e;
    // Scratch for the track in hand. names_chapter overwrites it, so it must be read again before
    // edits are based on it.
    references refs;
};

// The offsets in owners tell write_moov which box sizes to correct; at most MAX_SPLICE_OWNERS fit,
// and inserted_size must not pass MAX_INSERTED. The moov itself is not listed, as its size comes
// from e->size. shift stays 0 until order_splices.
bool add_splice(editor *ed, uint64_t offset, uint64_t removed, const uint8_t *inserted, uint32_t inserted_size,
                std::initializer_list<uint64_t> owners) {
    moov_splice s{};
    s.offset = offset;
    s.removed = removed;
    s.inserted_size = inserted_size;
    if (inserted_size) std::memcpy(s.inserted, inserted, inserted_size);
    for (const uint64_t owner : owners)
        s.owners[s.owner_count++] = owner;
    return push(&ed->e->splices, s);
}

bool add_patch(editor *ed, uint64_t offset, uint64_t value, uint32_t width, bool descriptor_length = false) {
    return push(&ed->e->patches, moov_patch{offset, value, width, descriptor_length});
}

// References to removed tracks: in index-read lists (hint, mpod) a removed
// ID becomes 0, "no reference"; elsewhere it is taken out. A type left
// without a reference goes, and a tref left without a type.
bool edit_references(editor *ed, const track_boxes &t) {
    const references &r = ed->refs;
    size_t emptied = 0;
    for (size_t i = 0; i < r.types.size; ++i) {
        const box &type = r.types.data[i];
        const uint32_t named = removed_count(ed->moov, *ed->m, ed->removed, type);
        if (id_count(type) > 0 && named == id_count(type)) ++emptied;
    }
    // The whole tref goes as one splice, and returning here keeps smaller splices from being added
    // inside it, which order_splices would refuse as overlapping. A type that was empty from the
    // start is not counted as emptied, so it keeps the tref.
    if (emptied == r.types.size && emptied > 0)
        return add_splice(ed, t.tref.offset, t.tref.size, nullptr, 0, {t.trak.offset});
    for (size_t i = 0; i < r.types.size; ++i) {
        const box &type = r.types.data[i];
        // With IDs 5, 7, 9 and track 7 removed, a hint list becomes 5, 0, 9 by a patch, so 9 keeps
        // its index; another type becomes 5, 9 by a splice of 4 bytes.
        const bool index_read = type.type == fourcc("hint") || type.type == fourcc("mpod");
        const uint32_t named = removed_count(ed->moov, *ed->m, ed->removed, type);
        if (named == 0) continue;
        if (named == id_count(type)) {
            if (!add_splice(ed, type.offset, type.size, nullptr, 0, {t.tref.offset, t.trak.offset})) return false;
            continue;
        }
        for (uint32_t k = 0; k < id_count(type); ++k) {
            if (!is_removed(*ed->m, ed->removed, id_at(ed->moov, type, k))) continue;
            const uint64_t at = payload_offset(type) + 4 * static_cast<uint64_t>(k);
            const bool ok = index_read ? add_patch(ed, at, 0, 4)
                                       : add_splice(ed, at, 4, nullptr, 0, {type.offset, t.tref.offset, t.trak.offset});
            if (!ok) return false;
        }
    }
    return true;
}

// The chapter tracks named by chap references of kept (or of removed) tracks.
bool names_chapter(editor *ed, bool of_removed, uint32_t chapter) {
    const moov_boxes &m = *ed->m;
    for (size_t i = 0; i < m.tracks.size; ++i) {
        if (ed->removed[i] != of_removed || !read_references(ed->moov, m.tracks.data[i], &ed->refs)) continue;
        for (size_t k = 0; k < ed->refs.types.size; ++k) {
            const box &type = ed->refs.types.data[k];
            if (type.type != fourcc("chap")) continue;
            for (uint32_t n = 0; n < id_count(type); ++n)
                if (id_at(ed->moov, type, n) == chapter) return true;
        }
    }
    return false;
}

// A chapter track that only removed tracks referred to is referred to from
// the first kept enabled track that is not a chapter track itself: players
// read chapters from an enabled track.
const char *repoint_chapters(editor *ed) {
    const moov_boxes &m = *ed->m;
    uint32_t orphans[MAX_CHAPTER_TRACKS];
    int orphan_count = 0;
    bool chapter_track[MAX_TRACKS] = {};
    for (size_t i = 0; i < m.tracks.size; ++i) {
        const uint32_t id = m.tracks.data[i].id;
        // Named by either side, so that an orphan cannot be chosen below as the target and refer
        // to itself.
        chapter_track[i] = names_chapter(ed, false, id) || names_chapter(ed, true, id);
        if (ed->removed[i] || !names_chapter(ed, true, id) || names_chapter(ed, false, id)) continue;
        if (orphan_count == MAX_CHAPTER_TRACKS) return "too many chapter tracks";
        orphans[orphan_count++] = id;
    }
    if (orphan_count == 0) return nullptr;
    size_t target = 0;
    while (target < m.tracks.size && (ed->removed[target] || !m.tracks.data[target].enabled || chapter_track[target]))
        ++target;
    // Without a kept, enabled track to carry the reference, the chapter track stays unreferenced
    // and the plan goes on.
    if (target == m.tracks.size) return nullptr;
    const track_boxes &t = m.tracks.data[target];
    if (!read_references(ed->moov, t, &ed->refs)) return "a damaged track reference";
    // Whether its tref, and a chap in it, stay after the edits of its references.
    bool tref_stays = false;
    const box *chap = nullptr;
    for (size_t k = 0; k < ed->refs.types.size; ++k) {
        const box &type = ed->refs.types.data[k];
        const uint32_t named = removed_count(ed->moov, m, ed->removed, type);
        // Must agree with edit_references, where a type goes when it has IDs and all of them are
        // removed. IDs added behind a chap that goes would be left without a box around them.
        const bool stays = id_count(type) == 0 || named < id_count(type);
        tref_stays = tref_stays || stays;
        if (stays && type.type == fourcc("chap")) chap = &type;
    }
    uint8_t bytes[MAX_INSERTED];
    uint32_t size = 0;
    const uint32_t ids = 4 * static_cast<uint32_t>(orphan_count);
    // One orphan and no tref to use: a tref of 16 + 4 = 20 bytes that holds a chap of 8 + 4 = 12.
    // Where the old tref is taken out whole, this one replaces it.
    if (!chap && !tref_stays) {
        write_u32(bytes, 16 + ids);
        write_u32(bytes + 4, fourcc("tref"));
        size = 8;
    }
    if (!chap) {
        write_u32(bytes + size, 8 + ids);
        write_u32(bytes + size + 4, fourcc("chap"));
        size += 8;
    }
    for (int i = 0; i < orphan_count; ++i, size += 4)
        write_u32(bytes + size, orphans[i]);
    bool ok = false;
    // The end of a box is also the start of whatever follows it. The owners decide that the new
    // bytes belong inside the box, as its size grows over them.
    if (chap)
        ok = add_splice(ed, box_end(*chap), 0, bytes, size, {chap->offset, t.tref.offset, t.trak.offset});
    else if (tref_stays)
        ok = add_splice(ed, box_end(t.tref), 0, bytes, size, {t.tref.offset, t.trak.offset});
    else
        ok = add_splice(ed, box_end(t.tkhd), 0, bytes, size, {t.trak.offset});
    return ok ? nullptr : "out of memory";
}

// An MPEG-4 descriptor's length: up to four bytes of 7 bits each.
bool read_descriptor_length(const uint8_t *p, uint64_t available, uint32_t *length, uint32_t *width) {
    *length = 0;
    // The top bit says that another byte follows: 0x81 0x05 gives 1 * 128 + 5 = 133 with a width
    // of 2. It fails when the fourth byte still has that bit, or when the bytes run out first.
    for (uint32_t i = 0; i < 4 && i < available; ++i) {
        *length = *length << 7 | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) {
            *width = i + 1;
            return true;
        }
    }
    return false;
}

// The initial object descriptor: ES_ID_Inc of removed tracks go, and the
// audio profile becomes 0xFF, "no audio capability required".
const char *edit_iods(editor *ed) {
    const box &iods = ed->m->iods;
    if (!iods.size) return nullptr;
    const uint8_t *moov = ed->moov;
    const uint64_t end = box_end(iods);
    uint64_t at = payload_offset(iods) + 4;
    if (at + 2 > end || (moov[at] != IOD_TAG && moov[at] != MP4_IOD_TAG)) return "an object descriptor not read";
    uint32_t length = 0, width = 0;
    if (!read_descriptor_length(moov + at + 1, end - at - 1, &length, &width)) return "an object descriptor not read";
    const uint64_t length_at = at + 1;
    const uint64_t body = length_at + width;
    if (!fits(body, length, end) || length < 2) return "an object descriptor not read";
    if (moov[body + 1] & 0x20) return nullptr; // a URL in place of the profiles and descriptors
    // Two bytes of ID and flags and five profile bytes (object descriptor, scene, audio, visual,
    // graphics) come before the sub-descriptors, so audio is at body + 4.
    if (length < 7) return "an object descriptor not read";
    if (!add_patch(ed, body + 4, 0xff, 1)) return "out of memory";
    uint64_t taken = 0;
    for (at = body + 7; at < body + length;) {
        uint32_t sub = 0, sub_width = 0;
        if (at + 1 >= body + length || !read_descriptor_length(moov + at + 1, body + length - at - 1, &sub, &sub_width))
            return "an object descriptor not read";
        // Tag, length bytes and payload: an ES_ID_Inc with a one-byte length takes 1 + 1 + 4 = 6.
        const uint64_t size = 1 + sub_width + uint64_t{sub};
        if (!fits(at, size, body + length)) return "an object descriptor not read";
        if (moov[at] == ES_ID_INC_TAG && sub == 4 &&
            is_removed(*ed->m, ed->removed, read_u32(moov + at + 1 + sub_width))) {
            if (!add_splice(ed, at, size, nullptr, 0, {iods.offset})) return "out of memory";
            taken += size;
        }
        at += size;
    }
    // The new length takes as many bytes as the old one, so nothing behind it moves: 19 less 6 is
    // 13, which in a width of 4 is 80 80 80 0D.
    if (taken && !add_patch(ed, length_at, length - taken, width, true)) return "out of memory";
    return nullptr;
}

const char *order_splices(moov_edit *e, uint64_t moov_size) {
    moov_splice *s = e->splices.data;
    std::sort(s, s + e->splices.size, [](const moov_splice &a, const moov_splice &b) {
        if (a.offset != b.offset) return a.offset < b.offset;
        // A new tref put behind tkhd can meet the removal of the old one at the same offset. With
        // the insertion first the two only touch; the other way round they would count as
        // overlapping.
        return a.removed < b.removed;
    });
    if (e->splices.size > MAX_SPLICES) return "more edits than this copy makes";
    int64_t change = 0;
    for (size_t i = 0; i < e->splices.size; ++i) {
        // Splices may touch but not cross, which makes their ends ascend, as splices_before
        // requires.
        if (i + 1 < e->splices.size && s[i].offset + s[i].removed > s[i + 1].offset) return "edits that overlap";
        change += static_cast<int64_t>(s[i].inserted_size) - static_cast<int64_t>(s[i].removed);
        // Removing 100 bytes at 40 and inserting 20 at 200 gives shifts of -100 and -80.
        s[i].shift = change;
    }
    e->size = static_cast<uint64_t>(static_cast<int64_t>(moov_size) + change);
    return e->size > UINT32_MAX ? "a movie box too large" : nullptr;
}

} // namespace

// On failure e keeps the edits gathered so far, for the caller to release, and removed may already
// have grown.
const char *plan_moov_edit(const uint8_t *moov, const moov_boxes &m, bool *removed, moov_edit *e) {
    *e = moov_edit{};
    editor ed{moov, &m, removed, e, {}};
    const char *why = nullptr;
    // Repeated because a track that goes can take along one already passed. Say track 1 is
    // metadata for hint track 3 only, and 3 names the removed track 2: the first pass keeps 1 and
    // removes 3, the second removes 1. Each further pass needs a newly removed track, so the loop
    // ends.
    for (bool changed = true; changed && !why;) {
        changed = false;
        for (size_t i = 0; i < m.tracks.size && !why; ++i) {
            if (removed[i]) continue;
            if (!read_references(moov, m.tracks.data[i], &ed.refs))
                why = "a damaged track reference";
            else if (goes_with_removed(moov, m, removed, m.tracks.data[i], ed.refs))
                removed[i] = changed = true;
        }
    }
    bool any_removed = false;
    for (size_t i = 0; i < m.tracks.size && !why; ++i) {
        const track_boxes &t = m.tracks.data[i];
        any_removed = any_removed || removed[i];
        if (removed[i]) {
            // No owners, as a trak lies directly in the moov.
            if (!add_splice(&ed, t.trak.offset, t.trak.size, nullptr, 0, {})) why = "out of memory";
        } else if (read_references(moov, t, &ed.refs) && !edit_references(&ed, t)) {
            why = "out of memory";
        }
    }
    if (!why && any_removed) why = repoint_chapters(&ed);
    if (!why && any_removed) why = edit_iods(&ed);
    // Needed with nothing removed as well, since it sets the output's size.
    if (!why) why = order_splices(e, m.moov.size);
    for (size_t i = 0; i < m.tracks.size; ++i)
        if (!removed[i]) e->duration = std::max(e->duration, m.tracks.data[i].duration);
    release(&ed.refs.types);
    return why;
}

namespace {

// How many splices end at or before in: they are a prefix, as their ends ascend.
size_t splices_before(const moov_edit &e, uint64_t in) {
    const moov_splice *s = e.splices.data;
    size_t lo = 0, hi = e.splices.size;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        // Equality counts an insertion at in as before it, so the byte that stood there moves
        // behind the inserted bytes.
        if (s[mid].offset + s[mid].removed <= in)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

} // namespace

uint64_t moov_offset_out(const moov_edit &e, uint64_t in) {
    const size_t before = splices_before(e, in);
    // With 100 bytes removed at 40 and 20 inserted at 200, byte 150 goes to 50 and byte 200 to
    // 120. For a removed byte the result has no meaning; moov_byte_kept tells those apart.
    return before == 0 ? in : static_cast<uint64_t>(static_cast<int64_t>(in) + e.splices.data[before - 1].shift);
}

bool moov_byte_kept(const moov_edit &e, uint64_t in) {
    const size_t next = splices_before(e, in);
    // The first splice that ends past in either starts after it or covers it. An insertion ends
    // where it starts, so it covers no byte.
    return next == e.splices.size || in < e.splices.data[next].offset;
}

void release(moov_edit *e) {
    release(&e->splices);
    release(&e->patches);
}
