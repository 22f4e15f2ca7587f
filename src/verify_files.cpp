// hushreel_verify(): the read-back comparison for any pair of files. The
// input is read as a copy reads it (its packets from each stream's first
// keyframe on, timed as the copy times them) into a record, which the output
// is then compared with, as a job's own read-back does.
#include <cstdio>

#include "copy_check.h"
#include "copy_record.h"
#include "error_texts.h"
#include "media_input.h"
#include "packet_timing.h"
#include "report.h"
#include "session.h"
#include "start_checks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

constexpr size_t VERIFY_CAP = 1024;
char g_verify_json[VERIFY_CAP];

struct pair_check {
    start_checks in_file; // the input's descriptor and the files it names
    start_checks out_file;
    AVFormatContext *in;
    AVFormatContext *out;
    AVPacket *pkt;
    int32_t *record_index; // per input stream: its stream in the record, or -1
    stream_timing *timing; // per input stream
    bool *started;         // per input stream: its first keyframe was read
    input_timing in_timing;
    copy_record record;
    const char *failure; // the error text where a file could not be read
    int reason;
};

bool is_left_out(int32_t index, const int32_t *left_out, int32_t left_out_count) {
    for (int32_t i = 0; i < left_out_count; ++i)
        if (left_out && left_out[i] == index) return true;
    return false;
}

const char *failed_with(pair_check *p, int code, const char *failure) {
    p->reason = code;
    p->failure = failure;
    return failure;
}

// Opens a file of the pair as a start opens its input: what could wait for
// ever (a FIFO) is refused, and the files it names are opened from its own
// folder. Returns 0 or an AVERROR.
int open_pair_file(start_checks *c, AVFormatContext **ctx, const char *path) {
    if (open_input_file(c, path) != 0) return c->reason < 0 ? c->reason : AVERROR(EINVAL);
    input_parts_hold(&c->parts, path);
    return open_input_fd(ctx, c->in_fd, path, &c->parts);
}

const char *open_pair(pair_check *p, const char *in_path, const char *out_path) {
    if (!in_path || !*in_path || !out_path || !*out_path) return failed_with(p, 0, EMPTY_PATH);
    int ret = open_pair_file(&p->in_file, &p->in, in_path);
    if (ret >= 0) {
        // Every packet of the streams compared is read from the start, also
        // of one that the demuxer reads as something else and discards
        // (MP4's chapter track): the stream-info read goes past none.
        for (unsigned i = 0; i < p->in->nb_streams; ++i)
            p->in->streams[i]->discard =
                p->in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
        ret = avformat_find_stream_info(p->in, nullptr);
    }
    if (ret < 0) return failed_with(p, ret, VERIFY_INPUT_FAILURE);
    ret = open_pair_file(&p->out_file, &p->out, out_path);
    if (ret < 0) return failed_with(p, ret, VERIFY_OUTPUT_FAILURE);
    p->pkt = av_packet_alloc();
    const size_t count = p->in->nb_streams ? p->in->nb_streams : 1;
    p->record_index = static_cast<int32_t *>(av_calloc(count, sizeof *p->record_index));
    p->timing = static_cast<stream_timing *>(av_calloc(count, sizeof *p->timing));
    p->started = static_cast<bool *>(av_calloc(count, sizeof *p->started));
    if (!p->pkt || !p->record_index || !p->timing || !p->started) return failed_with(p, AVERROR(ENOMEM), OUT_OF_MEMORY);
    return nullptr;
}

// The input's streams that the output is to hold, in order: every stream but
// audio and those named as left out. The others are not read.
const char *choose_streams(pair_check *p, const int32_t *left_out, int32_t left_out_count) {
    AVFormatContext *in = p->in;
    int32_t kept = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const bool audio = in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        const bool keep = !audio && !is_left_out(static_cast<int32_t>(i), left_out, left_out_count);
        p->record_index[i] = keep ? kept++ : -1;
        if (!keep) in->streams[i]->discard = AVDISCARD_ALL;
        stream_timing_init(&p->timing[i]);
    }
    const int ret = copy_record_init(&p->record, kept);
    if (ret < 0) return failed_with(p, ret, OUT_OF_MEMORY);
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (p->record_index[i] >= 0)
            copy_record_describe(&p->record, p->record_index[i], static_cast<int32_t>(i), in->streams[i]->codecpar,
                                 in->streams[i]->time_base);
    input_timing_init(&p->in_timing, in);
    in->flags |= AVFMT_FLAG_GENPTS;
    return nullptr;
}

// Records the input's packets as a copy takes them.
const char *record_input(pair_check *p) {
    AVFormatContext *in = p->in;
    AVPacket *pkt = p->pkt;
    for (;;) {
        int ret = av_read_frame(in, pkt);
        if (ret == AVERROR_EOF) return nullptr;
        if (ret < 0) return failed_with(p, ret, VERIFY_INPUT_FAILURE);
        const int index = pkt->stream_index;
        const int32_t record_index = p->record_index[index];
        if (record_index >= 0) {
            const AVStream *ist = in->streams[index];
            time_input_packet(&p->in_timing, &p->timing[index], in, ist, pkt);
            if (pkt->flags & AV_PKT_FLAG_KEY) p->started[index] = true;
            ret = p->started[index] ? copy_record_add(&p->record, record_index, pkt) : 0;
        }
        av_packet_unref(pkt);
        if (ret < 0) return failed_with(p, ret, OUT_OF_MEMORY);
    }
}

void format_outcome(const pair_check *p, const copy_check *check) {
    size_t len = 0;
    if (p->failure) {
        append_text(g_verify_json, &len, VERIFY_CAP, "{\"equal\":false,\"error\":\"%s\"", p->failure);
        append_reason(g_verify_json, &len, VERIFY_CAP, p->reason);
    } else if (check->equal) {
        append_text(g_verify_json, &len, VERIFY_CAP, "{\"equal\":true");
        append_verified(g_verify_json, &len, VERIFY_CAP, check->streams, check->packets);
    } else {
        append_text(g_verify_json, &len, VERIFY_CAP, "{\"equal\":false");
        append_reason(g_verify_json, &len, VERIFY_CAP, check->reason);
        append_difference(g_verify_json, &len, VERIFY_CAP, check->stream, check->packet, check->what);
    }
    append_text(g_verify_json, &len, VERIFY_CAP, "}");
}

void release(pair_check *p) {
    copy_record_release(&p->record);
    av_free(p->record_index);
    av_free(p->timing);
    av_free(p->started);
    av_packet_free(&p->pkt);
    close_input(&p->in); // before the descriptors it reads through
    close_input(&p->out);
    start_checks_release(&p->in_file);
    start_checks_release(&p->out_file);
}

} // namespace

extern "C" {

HUSHREEL_API const char *hushreel_verify(const char *in_path, const char *out_path, const int32_t *left_out,
                                         int32_t left_out_count) {
    pair_check p{};
    start_checks_init(&p.in_file);
    start_checks_init(&p.out_file);
    copy_check check{};
    if (!open_pair(&p, in_path, out_path) && !choose_streams(&p, left_out, left_out_count) && !record_input(&p))
        check_copy(&p.record, p.out, &check);
    format_outcome(&p, &check);
    release(&p);
    return g_verify_json;
}

} // extern "C"
