#include "copy_verify.h"

#include <cstdio>

#include "error_texts.h"
#include "output_setup.h"
#include "session.h"

extern "C" {
#include <libavformat/avformat.h>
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
