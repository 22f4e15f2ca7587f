#include "copy_verify.h"

#include <algorithm>
#include <cstdio>

#include "box_plan.h"
#include "error_texts.h"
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

int start_box_record(copy_record *r, const box_plan *p, const AVFormatContext *in, packet_mark **marks) {
    const int ret = copy_record_init(r, static_cast<int32_t>(p->tracks.size));
    if (ret < 0) return ret;
    r->compared_flags = AV_PKT_FLAG_KEY;
    for (size_t i = 0; i < p->tracks.size; ++i) {
        const kept_track &t = p->tracks.data[i];
        const AVRational time_base{1, static_cast<int>(t.timescale)};
        copy_record_describe(r, static_cast<int32_t>(i), t.stream, in->streams[t.stream]->codecpar, time_base);
    }
    *marks = static_cast<packet_mark *>(av_calloc(p->samples.size ? p->samples.size : 1, sizeof **marks));
    return *marks ? 0 : AVERROR(ENOMEM);
}

int finish_box_record(copy_record *r, const box_plan *p, const packet_mark *marks) {
    const size_t count = p->samples.size;
    auto *order = static_cast<size_t *>(av_malloc_array(count ? count : 1, sizeof(size_t)));
    if (!order) return AVERROR(ENOMEM);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    // The plan holds the samples by offset in the file; a track's come back
    // by decoding time.
    const kept_sample *samples = p->samples.data;
    std::sort(order, order + count, [samples](size_t a, size_t b) {
        const kept_sample &x = samples[a];
        const kept_sample &y = samples[b];
        if (x.track != y.track) return x.track < y.track;
        return x.dts != y.dts ? x.dts < y.dts : x.offset < y.offset;
    });
    int ret = 0;
    for (size_t i = 0; i < count && ret >= 0; ++i)
        ret = copy_record_append(r, samples[order[i]].track, &marks[order[i]]);
    av_free(order);
    return ret;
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
