#include "copy_verify.h"

#include <algorithm>
#include <cstdio>

#include "box_plan.h"
#include "error_texts.h"
#include "media_input.h"
#include "output_setup.h"
#include "session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

int start_copy_record(copy_record *r, const output_setup *o) {
    const AVFormatContext *out = o->out;
    const int ret = copy_record_init(r, static_cast<int32_t>(out->nb_streams));
    if (ret < 0) return ret;
    for (unsigned i = 0; i < o->in->nb_streams; ++i) {
        const int32_t out_index = o->out_index[i];
        if (out_index < 0) continue;
        copy_record_describe(r, out_index, static_cast<int32_t>(i), o->in->streams[i]->codecpar,
                             out->streams[out_index]->time_base);
    }
    return 0;
}

namespace {

// The plan's sample at an input offset (the plan holds them by offset), or
// null.
const kept_sample *sample_at(const box_plan *p, int64_t pos) {
    const kept_sample *begin = p->samples.data;
    const kept_sample *end = begin + p->samples.size;
    const kept_sample *found = std::lower_bound(
        begin, end, pos, [](const kept_sample &s, int64_t at) { return static_cast<int64_t>(s.offset) < at; });
    return found != end && static_cast<int64_t>(found->offset) == pos ? found : nullptr;
}

// A track's packets as the demuxer gives them: its index after the edit
// lists, which may flag packets to discard and leave samples out; each with
// its sample's composition offset.
int record_track(copy_record *r, int32_t i, const box_plan *p, AVStream *st) {
    const int count = index_entry_count(st);
    for (int j = 0; j < count; ++j) {
        const AVIndexEntry *e = index_entry(st, j);
        const kept_sample *sample = sample_at(p, e->pos);
        packet_mark mark{};
        mark.dts = e->timestamp;
        mark.pts = sample ? e->timestamp + (sample->pts - sample->dts) : e->timestamp;
        mark.flags = ((e->flags & AVINDEX_KEYFRAME) != 0 ? AV_PKT_FLAG_KEY : 0) |
                     ((e->flags & AVINDEX_DISCARD_FRAME) != 0 ? AV_PKT_FLAG_DISCARD : 0);
        const int ret = copy_record_append(r, i, &mark);
        if (ret < 0) return ret;
    }
    return 0;
}

// Points each plan sample at its mark in the record, for the copy to hash
// into; a sample that the demuxer does not give has none.
void point_samples_at_marks(copy_record *r, const box_plan *p, AVFormatContext *in, packet_mark **marks) {
    for (size_t i = 0; i < p->tracks.size; ++i) {
        AVStream *st = in->streams[p->tracks.data[i].stream];
        stream_record *s = &r->streams[i];
        for (int64_t j = 0; j < s->count; ++j) {
            const kept_sample *sample = sample_at(p, index_entry(st, static_cast<int>(j))->pos);
            if (sample) marks[sample - p->samples.data] = &s->marks[j];
        }
    }
}

} // namespace

int start_box_record(copy_record *r, const box_plan *p, AVFormatContext *in, packet_mark ***marks) {
    int ret = copy_record_init(r, static_cast<int32_t>(p->tracks.size));
    for (size_t i = 0; i < p->tracks.size && ret >= 0; ++i) {
        const kept_track &t = p->tracks.data[i];
        AVStream *st = in->streams[t.stream];
        copy_record_describe(r, static_cast<int32_t>(i), t.stream, st->codecpar, st->time_base);
        ret = record_track(r, static_cast<int32_t>(i), p, st);
    }
    if (ret < 0) return ret;
    const size_t count = p->samples.size ? p->samples.size : 1;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers, one per sample
    *marks = static_cast<packet_mark **>(av_calloc(count, sizeof(packet_mark *)));
    if (!*marks) return AVERROR(ENOMEM);
    point_samples_at_marks(r, p, in, *marks);
    return 0;
}

const char *verify_copy(session *s, const copy_record *r, int fd, int *reason) {
    copy_check check{};
    check_copy_fd(r, fd, s->out_path, &check);
    if (check.equal) {
        s->verified_streams = check.streams;
        s->verified_packets = check.packets;
        return nullptr;
    }
    s->difference_stream = check.stream;
    s->difference_packet = check.packet;
    std::snprintf(s->difference, sizeof s->difference, "%s", check.what);
    *reason = check.reason;
    return COPY_DIFFERS;
}
