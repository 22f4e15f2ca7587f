/*
 * Finds the boxes of a moov that the edit needs, or gives a reason to refuse it. read_moov checks
 * the outer box, then the walk goes down through read_trak, read_mdia, read_minf and read_stbl,
 * which fill one track_boxes between them; the first reason found ends it. Each of these levels
 * has its own scratch array in walk, so a parent's list stays valid while its children are read.
 * The spare level is shared, so a box found there is copied before that level is read again.
 */
#include "moov_tracks.h"

#include <initializer_list>

namespace {

// The children of a box, read into a scratch array per level of the walk.
struct walk {
    const uint8_t *data;
    grow_array<box> levels[6]; // moov, trak, mdia, minf, stbl, and a spare for meta, udta and dref
};

// bytes counts what must follow the 4 bytes of version and flags: full_box_has(b, 8) asks for a
// payload of at least 12.
bool full_box_has(const box &b, uint64_t bytes) {
    return payload_size(b) >= 4 + bytes;
}

// The version byte of a full box, which has at least its 4 bytes of version and flags.
uint8_t version_of(const walk &w, const box &b) {
    return w.data[payload_offset(b)];
}

const uint8_t *body(const walk &w, const box &b) {
    return w.data + payload_offset(b) + 4;
}

// A meta box whose iloc gives item locations: they may point anywhere in the
// file, which this copy does not follow. ISO's meta is a full box,
// QuickTime's a plain one.
bool meta_has_iloc(walk *w, const box &meta) {
    grow_array<box> &children = w->levels[5];
    // Nothing marks which form a meta has, so the one whose children include an hdlr is taken, the
    // full box tried first. Where neither shows one, the meta counts as having no item locations.
    for (const uint64_t skip : {uint64_t{4}, uint64_t{0}}) {
        if (payload_size(meta) < skip) continue;
        if (read_children(w->data, meta, payload_offset(meta) + skip, &children) &&
            find_child(children, fourcc("hdlr")))
            return find_child(children, fourcc("iloc")) != nullptr;
    }
    return false;
}

// A udta's meta, where udta's own children can be read at all (its contents
// are kept byte for byte).
bool udta_has_iloc(walk *w, const box &udta) {
    // Contents that do not parse as boxes are no reason to refuse the file.
    if (!read_children(w->data, udta, payload_offset(udta), &w->levels[5])) return false;
    const box *meta = find_child(w->levels[5], fourcc("meta"));
    if (!meta) return false;
    // meta points into levels[5], which meta_has_iloc refills.
    const box copy = *meta;
    return meta_has_iloc(w, copy);
}

// Every data reference must say that the media is in this file.
bool self_contained(walk *w, const box &dinf) {
    grow_array<box> &children = w->levels[5];
    if (!read_children(w->data, dinf, payload_offset(dinf), &children)) return false;
    const box *dref = find_child(children, fourcc("dref"));
    if (!dref) return true;
    const box d = *dref;
    if (!full_box_has(d, 4)) return false;
    const uint32_t count = read_u32(body(*w, d));
    // The 4-byte entry count follows version and flags, so the entries start 8 bytes into the
    // payload. A count that differs from the entries found is refused.
    if (!read_children(w->data, d, payload_offset(d) + 8, &children) || children.size != count) return false;
    for (size_t i = 0; i < children.size; ++i) {
        const box &entry = children.data[i];
        // Byte 3 of the payload is the last byte of the flags; its lowest bit marks media in this
        // same file.
        if (!full_box_has(entry, 0) || (w->data[payload_offset(entry) + 3] & 1) == 0) return false;
    }
    return true;
}

const char *read_stbl(walk *w, const box &stbl, track_boxes *t) {
    grow_array<box> &children = w->levels[4];
    if (!read_children(w->data, stbl, payload_offset(stbl), &children))
        return "a sample table box runs past its parent";
    int saiz = 0, saio = 0;
    for (size_t i = 0; i < children.size; ++i) {
        const box &c = children.data[i];
        // Where a table appears twice, the later box replaces the earlier one.
        if (c.type == fourcc("stsz") || c.type == fourcc("stz2")) t->stsz = c;
        if (c.type == fourcc("stco") || c.type == fourcc("co64")) t->stco = c;
        if (c.type == fourcc("stsc")) t->stsc = c;
        if (c.type == fourcc("stts")) t->stts = c;
        if (c.type == fourcc("ctts")) t->ctts = c;
        if (c.type == fourcc("stss")) t->stss = c;
        if (c.type == fourcc("saiz") && saiz < MAX_AUX_PAIRS) t->saiz[saiz++] = c;
        if (c.type == fourcc("saio") && saio < MAX_AUX_PAIRS) t->saio[saio++] = c;
        // Counts boxes at first, also those the arrays have no room for, so that a surplus shows:
        // five of each kind give 10 against 4 + 4 and are refused. Two of each give 4 against 2 +
        // 2, and the field then becomes 2 pairs.
        if (c.type == fourcc("saiz") || c.type == fourcc("saio")) ++t->aux_pairs;
    }
    if (saiz != saio || t->aux_pairs != saiz + saio) return "auxiliary information that does not pair up";
    t->aux_pairs = saiz;
    // ctts and stss may be absent and then stay at size 0.
    if (!t->stsz.size || !t->stco.size || !t->stsc.size || !t->stts.size) return "a sample table is missing";
    return nullptr;
}

const char *read_minf(walk *w, const box &minf, track_boxes *t) {
    grow_array<box> &children = w->levels[3];
    if (!read_children(w->data, minf, payload_offset(minf), &children))
        return "a media information box runs past its parent";
    const box *dinf = find_child(children, fourcc("dinf"));
    const box *stbl = find_child(children, fourcc("stbl"));
    if (!stbl) return "a track without a sample table";
    const box stbl_box = *stbl;
    if (dinf) {
        const box dinf_box = *dinf;
        if (!self_contained(w, dinf_box)) return "media in another file";
    }
    return read_stbl(w, stbl_box, t);
}

const char *read_mdia(walk *w, const box &mdia, track_boxes *t) {
    grow_array<box> &children = w->levels[2];
    if (!read_children(w->data, mdia, payload_offset(mdia), &children)) return "a media box runs past its parent";
    const box *hdlr = find_child(children, fourcc("hdlr"));
    const box *mdhd = find_child(children, fourcc("mdhd"));
    const box *minf = find_child(children, fourcc("minf"));
    // hdlr has 4 bytes before its 4-byte type. In mdhd, 20 bytes reach the end of the timescale in
    // both versions: 16 + 4 in version 1, 8 + 4 in version 0.
    if (!hdlr || !mdhd || !minf || !full_box_has(*hdlr, 8) || !full_box_has(*mdhd, 20))
        return "a track without its media headers";
    t->handler = read_u32(body(*w, *hdlr) + 4);
    t->timescale = read_u32(body(*w, *mdhd) + (version_of(*w, *mdhd) == 1 ? 16 : 8));
    const box minf_box = *minf;
    return read_minf(w, minf_box, t);
}

bool read_tkhd(const walk &w, const box &tkhd, track_boxes *t) {
    const bool wide = version_of(w, tkhd) == 1;
    // Enough to reach the end of the duration. Version 1 has two times, ID, a reserved field and
    // duration in 8 + 8 + 4 + 4 + 8 = 32 bytes; version 0 has the same five fields at 4 bytes
    // each.
    if (!full_box_has(tkhd, wide ? 32 : 20)) return false;
    const uint8_t *p = body(w, tkhd);
    t->enabled = (w.data[payload_offset(tkhd) + 3] & 1) != 0;
    t->id = read_u32(p + (wide ? 16 : 8));
    t->duration = wide ? read_u64(p + 24) : read_u32(p + 16);
    t->tkhd = tkhd;
    // 0 cannot be a track's ID, as edit_references writes it for "no reference".
    return t->id != 0;
}

// The first edit's media time, where the track's edit list has one.
void read_edits(const walk &w, const box &edts, track_boxes *t) {
    // An edit list that cannot be read does not refuse the track; media_start stays 0.
    grow_array<box> children{};
    if (read_children(w.data, edts, payload_offset(edts), &children)) {
        const box *elst = find_child(children, fourcc("elst"));
        if (elst && full_box_has(*elst, 4)) {
            const bool wide = version_of(w, *elst) == 1;
            const uint8_t *p = body(w, *elst);
            const uint32_t count = read_u32(p);
            const uint64_t entry = wide ? 20 : 12;
            // The size test ends the loop where the box ends, even if count claims more entries.
            for (uint32_t i = 0; i < count && full_box_has(*elst, 4 + (i + 1) * entry); ++i) {
                const uint8_t *e = p + 4 + i * entry;
                const int64_t media_time =
                    wide ? static_cast<int64_t>(read_u64(e + 8)) : static_cast<int32_t>(read_u32(e + 4));
                // A media time of -1 marks an empty edit, which delays the media. Entries of -1
                // and then 1024 give a media_start of 1024.
                if (media_time >= 0) {
                    t->media_start = media_time;
                    break;
                }
            }
        }
    }
    release(&children);
}

const char *read_trak(walk *w, const box &trak, track_boxes *t) {
    *t = track_boxes{};
    t->trak = trak;
    grow_array<box> &children = w->levels[1];
    if (!read_children(w->data, trak, payload_offset(trak), &children)) return "a track box runs past its parent";
    const box *tkhd = find_child(children, fourcc("tkhd"));
    const box *mdia = find_child(children, fourcc("mdia"));
    if (!tkhd || !mdia || !read_tkhd(*w, *tkhd, t)) return "a track without its headers";
    if (const box *tref = find_child(children, fourcc("tref"))) t->tref = *tref;
    if (const box *edts = find_child(children, fourcc("edts"))) read_edits(*w, *edts, t);
    // The child list is still intact here: read_edits uses an array of its own and meta_has_iloc
    // the spare level.
    for (size_t i = 0; i < children.size; ++i) {
        const box c = children.data[i];
        if (c.type == fourcc("meta") && meta_has_iloc(w, c)) return "item locations in the file";
    }
    const box mdia_box = *mdia;
    return read_mdia(w, mdia_box, t);
}

const char *read_moov_children(walk *w, moov_boxes *m) {
    grow_array<box> &children = w->levels[0];
    if (!read_children(w->data, m->moov, payload_offset(m->moov), &children)) return "a box runs past the movie box";
    for (size_t i = 0; i < children.size; ++i) {
        const box c = children.data[i];
        if (c.type == fourcc("mvex")) return "a fragmented file";
        if (c.type == fourcc("cmov")) return "a compressed movie box";
        if (c.type == fourcc("mvhd")) m->mvhd = c;
        if (c.type == fourcc("iods")) m->iods = c;
        if (c.type == fourcc("meta") && meta_has_iloc(w, c)) return "item locations in the file";
        if (c.type == fourcc("udta") && udta_has_iloc(w, c)) return "item locations in the file";
        if (c.type != fourcc("trak")) continue;
        // repoint_chapters keeps a fixed array of MAX_TRACKS flags indexed by track, so a longer
        // list would run past it.
        if (m->tracks.size == MAX_TRACKS) return "more tracks than this copy reads";
        track_boxes t{};
        if (const char *why = read_trak(w, c, &t)) return why;
        // The edit looks tracks up by ID and takes the first match, so a shared ID would confuse a
        // kept track with a removed one.
        for (size_t k = 0; k < m->tracks.size; ++k)
            if (m->tracks.data[k].id == t.id) return "two tracks with one ID";
        if (!push(&m->tracks, t)) return "out of memory";
    }
    // Enough to reach the end of the duration, which write_moov overwrites in place: 8 + 8 + 4 + 8
    // = 28 bytes in version 1, four fields of 4 in version 0.
    if (!m->mvhd.size || !full_box_has(m->mvhd, version_of(*w, m->mvhd) == 1 ? 28 : 16))
        return "a movie box without its header";
    return nullptr;
}

} // namespace

const char *read_moov(const uint8_t *data, uint64_t size, moov_boxes *m) {
    *m = moov_boxes{};
    // The moov must start at data and fill exactly size bytes.
    if (!read_box(data, size, 0, false, &m->moov) || m->moov.type != fourcc("moov") || m->moov.size != size)
        return "a damaged movie box";
    walk w{data, {}};
    const char *why = read_moov_children(&w, m);
    // The scratch arrays go on success and failure alike. Tracks already gathered stay in m for
    // the caller to release, also after a failure.
    for (grow_array<box> &level : w.levels)
        release(&level);
    return why;
}

void release(moov_boxes *m) {
    release(&m->tracks);
}
