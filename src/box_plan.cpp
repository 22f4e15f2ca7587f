/*
 * Plans, before any output byte is written, how an MP4 or MOV file can be copied without its audio
 * tracks. build_box_plan sets up a planner with scratch state and plan_copy runs the steps on it;
 * each step returns null or a reason, and the first reason stops the rest. The order matters: the
 * audio flags steer the moov edit and the tables, the edit's size goes into the layout, and the
 * moov is written after that because map_offset reads the finished layout. On return only the
 * box_plan survives, for the caller to release.
 */
#include "box_plan.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "hushreel.h"
#include "moov_edit.h"
#include "moov_tracks.h"
#include "moov_write.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

// libavformat gives this whole list as the demuxer's one name, so box_path_applies compares it in
// full and not entry by entry.
constexpr char MOV_DEMUXER[] = "mov,mp4,m4a,3gp,3g2,mj2";
// The muxers of the same family that the output's name may pick: a file
// under another name (MP4 bytes called .webm) is no copy of its own kind.
constexpr const char *MOV_MUXERS[] = {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"};
constexpr uint64_t MAX_TOP_META_BYTES = uint64_t{16} << 20;

// The extension of a path's file name, from its last dot; empty when none.
const char *extension_of(const char *path) {
    // Directories are cut off first, so the dot in a.b/movie does not count; a name such as .mp4,
    // whose only dot leads it, has no extension either.
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *dot = std::strrchr(name, '.');
    return dot && dot != name ? dot + 1 : "";
}

// False on a read error and also when the file ends before size bytes, since a pread of 0 would
// otherwise repeat for ever.
bool read_exactly(int fd, uint8_t *into, uint64_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Everything a plan reads on its way, released once.
struct planner {
    int fd;
    uint64_t file_size;
    const AVFormatContext *in;
    box_plan *p;
    top_level top;
    uint8_t *moov_in;
    moov_boxes m;
    moov_edit edit;
    // One flag per moov track, in the order of m.tracks: true where the track goes.
    bool *removed;
    // Each list holds chunk ranges first and auxiliary ranges after them; plan_copy notes where
    // the first kind ends.
    grow_array<byte_range> kept, removed_ranges;
    uint64_t moov_in_offset;
};

// A top-level meta whose iloc gives item locations, which may point anywhere.
bool top_meta_has_iloc(planner *pl, const box &meta, bool *failed) {
    if (meta.size > MAX_TOP_META_BYTES) return *failed = true;
    auto *bytes = static_cast<uint8_t *>(av_malloc(meta.size));
    grow_array<box> children{};
    bool iloc = false;
    if (!bytes || !read_exactly(pl->fd, bytes, meta.size, meta.offset)) {
        *failed = true;
    } else {
        // The buffer starts at the meta box itself, so the box is described again with offset 0
        // for read_children to index into it.
        const box local{meta.type, 0, meta.size, meta.header, false};
        // An ISO meta has 4 bytes of version and flags before its children and a QuickTime one has
        // none, so both starts are tried.
        for (const uint64_t skip : {uint64_t{4}, uint64_t{0}})
            if (!iloc && payload_size(local) >= skip &&
                read_children(bytes, local, payload_offset(local) + skip, &children))
                iloc = find_child(children, fourcc("iloc")) != nullptr;
    }
    release(&children);
    av_free(bytes);
    return iloc;
}

const char *read_file_boxes(planner *pl) {
    if (!read_top_level(pl->fd, pl->file_size, &pl->top)) return "the file's boxes could not be read";
    const box *moov = nullptr;
    for (size_t i = 0; i < pl->top.boxes.size; ++i) {
        const box &b = pl->top.boxes.data[i];
        if (b.type == fourcc("moof")) return "a fragmented file";
        bool failed = false;
        if (b.type == fourcc("meta") && (top_meta_has_iloc(pl, b, &failed) || failed))
            return "item locations in the file";
        if (b.type != fourcc("moov")) continue;
        if (moov) return "more than one movie box";
        moov = &b;
    }
    if (!moov) return "no movie box";
    if (moov->size > MAX_MOOV_BYTES) return "a movie box over 512 MiB";
    pl->moov_in_offset = moov->offset;
    pl->moov_in = static_cast<uint8_t *>(av_malloc(moov->size));
    if (!pl->moov_in) return "out of memory";
    if (!read_exactly(pl->fd, pl->moov_in, moov->size, moov->offset)) return "the movie box could not be read";
    return read_moov(pl->moov_in, moov->size, &pl->m);
}

// A track is audio when libavformat's stream with its track ID is: the rule
// of the start and the remux. A sound track that libavformat does not call
// audio, or a track without a stream, is not understood here.
const char *mark_audio(planner *pl, int32_t *stream_of) {
    const AVFormatContext *in = pl->in;
    const moov_boxes &m = pl->m;
    // Both counts are needed: a file without audio passes with 0 and 0, while two audio streams of
    // which one has a track give 1 and 2 and are refused.
    unsigned matched_audio = 0, audio = 0;
    for (unsigned s = 0; s < in->nb_streams; ++s)
        audio += in->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
    for (size_t i = 0; i < m.tracks.size; ++i) {
        int found = -1;
        for (unsigned s = 0; s < in->nb_streams; ++s) {
            if (static_cast<uint32_t>(in->streams[s]->id) != m.tracks.data[i].id) continue;
            if (found >= 0) return "two streams of one track";
            found = static_cast<int>(s);
        }
        if (found < 0) return "a track without a stream";
        const bool is_audio = in->streams[found]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        if (m.tracks.data[i].handler == fourcc("soun") && !is_audio) return "a sound track that is not audio";
        pl->removed[i] = is_audio;
        matched_audio += is_audio ? 1 : 0;
        stream_of[i] = found;
    }
    return matched_audio == audio ? nullptr : "an audio stream without a track";
}

const char *read_tables(planner *pl, const int32_t *stream_of) {
    const moov_boxes &m = pl->m;
    box_plan *p = pl->p;
    // Chunks first, then auxiliary information, as the layout takes them.
    for (size_t i = 0; i < m.tracks.size; ++i) {
        const track_boxes &t = m.tracks.data[i];
        grow_array<byte_range> *into = pl->removed[i] ? &pl->removed_ranges : &pl->kept;
        grow_array<kept_sample> *samples = pl->removed[i] ? nullptr : &p->samples;
        // The index among kept tracks, taken before the push: with video, audio and subtitles
        // where the audio goes, the subtitle samples get 1, not 2.
        const auto track = static_cast<uint16_t>(p->tracks.size);
        const bool ok = pl->removed[i] ? push(&p->removed_streams, stream_of[i])
                                       : push(&p->tracks, kept_track{stream_of[i], t.timescale, t.media_start});
        if (!ok) return "out of memory";
        if (const char *why = read_sample_tables(pl->moov_in, t, pl->file_size, track, into, samples)) return why;
    }
    return nullptr;
}

// A pass of its own, because running it inside read_tables would mix auxiliary ranges among the
// chunk ranges of later tracks.
const char *read_aux(planner *pl) {
    for (size_t i = 0; i < pl->m.tracks.size; ++i) {
        grow_array<byte_range> *into = pl->removed[i] ? &pl->removed_ranges : &pl->kept;
        if (const char *why = read_aux_ranges(pl->moov_in, pl->m.tracks.data[i], pl->file_size, into)) return why;
    }
    return nullptr;
}

// Where an offset of the input lands: in a kept run, or in the moov.
bool map_offset(const void *context, uint64_t in, uint64_t *out) {
    const auto *pl = static_cast<const planner *>(context);
    const kept_layout &l = pl->p->layout;
    // The first test keeps the subtraction from wrapping. With the moov at 1000, input offset 1200
    // is byte 200 of it, which the edit then maps to its place in the output's moov.
    if (in >= pl->moov_in_offset && in - pl->moov_in_offset < pl->m.moov.size) {
        const uint64_t at = in - pl->moov_in_offset;
        *out = l.moov_out + moov_offset_out(pl->edit, at);
        return moov_byte_kept(pl->edit, at);
    }
    return kept_offset_out(l, in, out);
}

const char *plan_copy(planner *pl) {
    const char *why = read_file_boxes(pl);
    if (why) return why;
    const size_t tracks = pl->m.tracks.size;
    // At least one element is asked for, so null means that memory ran out even when there are no
    // tracks.
    pl->removed = static_cast<bool *>(av_calloc(tracks ? tracks : 1, sizeof(bool)));
    auto *stream_of = static_cast<int32_t *>(av_calloc(tracks ? tracks : 1, sizeof(int32_t)));
    if (!pl->removed || !stream_of) why = "out of memory";
    if (!why) why = mark_audio(pl, stream_of);
    if (!why) why = plan_moov_edit(pl->moov_in, pl->m, pl->removed, &pl->edit);
    if (!why) why = read_tables(pl, stream_of);
    av_free(stream_of);
    // Taken between the two passes: if read_tables leaves 40 kept ranges and read_aux adds 3,
    // kept_chunks is 40 and the list holds 43.
    const size_t kept_chunks = pl->kept.size, removed_chunks = pl->removed_ranges.size;
    if (!why) why = read_aux(pl);
    box_plan *p = pl->p;
    if (!why) {
        const run_sources src{&pl->top,    pl->file_size,       pl->edit.size, &pl->kept,
                              kept_chunks, &pl->removed_ranges, removed_chunks};
        why = lay_out_runs(src, &p->layout);
    }
    if (!why && !(p->moov = static_cast<uint8_t *>(av_malloc(pl->edit.size)))) why = "out of memory";
    if (!why) why = write_moov(pl->moov_in, pl->m, pl->removed, pl->edit, map_offset, pl, p->moov);
    // Samples were gathered track by track, but samples_through in the copy walks them once and
    // stops at the first that ends past the bytes copied so far, so they must be in offset order.
    if (!why)
        std::sort(p->samples.data, p->samples.data + p->samples.size,
                  [](const kept_sample &a, const kept_sample &b) { return a.offset < b.offset; });
    return why;
}

} // namespace

// Decides from names and options alone, without reading the file; build_box_plan may still refuse
// it.
bool box_path_applies(const AVFormatContext *in, const char *in_path, const char *out_path, uint32_t options) {
    if (!(options & HUSHREEL_KEEP_METADATA) || !in->iformat || std::strcmp(in->iformat->name, MOV_DEMUXER) != 0)
        return false;
    const char *ext = extension_of(in_path);
    if (ext[0] == '\0' || strcasecmp(ext, extension_of(out_path)) != 0) return false;
    const AVOutputFormat *muxer = av_guess_format(nullptr, out_path, nullptr);
    return muxer != nullptr && std::any_of(std::begin(MOV_MUXERS), std::end(MOV_MUXERS),
                                           [muxer](const char *name) { return std::strcmp(muxer->name, name) == 0; });
}

const char *build_box_plan(int fd, uint64_t file_size, const AVFormatContext *in, box_plan *p) {
    *p = box_plan{};
    // Zeroed, like the plan above, so that the releases below work wherever plan_copy stopped.
    planner pl{};
    pl.fd = fd;
    pl.file_size = file_size;
    pl.in = in;
    pl.p = p;
    const char *why = plan_copy(&pl);
    release(&pl.top.boxes);
    release(&pl.m);
    release(&pl.edit);
    release(&pl.kept);
    release(&pl.removed_ranges);
    av_free(pl.removed);
    av_free(pl.moov_in);
    return why;
}

void release(box_plan *p) {
    release(&p->layout);
    av_freep(&p->moov);
    release(&p->samples);
    release(&p->tracks);
    release(&p->removed_streams);
}
