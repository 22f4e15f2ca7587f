#include "packet_timing.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr AVRational MICROSECONDS{1, AV_TIME_BASE};
// A dts this far from its prediction is a jump in a discontinuous input.
constexpr int64_t JUMP_THRESHOLD = 10LL * AV_TIME_BASE;
// A dts this far behind the stream's last one is a jump back.
constexpr int64_t BACKWARD_TOLERANCE = AV_TIME_BASE / 10;

int64_t to_microseconds(int64_t ts, AVRational time_base) {
    return av_rescale_q_rnd(ts, time_base, MICROSECONDS,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

bool is_audio_or_video(const AVStream *st) {
    const AVMediaType type = st->codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

// The first timestamps of a stream whose counter wrapped just after the
// input's start lie near the top of its range: bring them below the start.
void unwrap_first_timestamps(stream_timing *t, const AVFormatContext *in, const AVStream *ist, AVPacket *pkt) {
    // A counter of 63 bits or more never wraps in a real file.
    if (t->wrap_checked || in->start_time == AV_NOPTS_VALUE || ist->pts_wrap_bits >= 63) return;
    const int64_t start = av_rescale_q(in->start_time, MICROSECONDS, ist->time_base);
    const int64_t wrap = INT64_C(1) << ist->pts_wrap_bits;
    const int64_t half = wrap / 2;
    t->wrap_checked = true;
    if (start > INT64_MAX - wrap) return;
    if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > start + half) {
        pkt->dts -= wrap;
        t->wrap_checked = false;
    }
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > start + half) {
        pkt->pts -= wrap;
        t->wrap_checked = false;
    }
}

void shift_packet(AVPacket *pkt, int64_t delta_us, AVRational time_base) {
    const int64_t delta = av_rescale_q(delta_us, MICROSECONDS, time_base);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += delta;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += delta;
}

// A discontinuous input (MPEG-TS captures, files joined end to end) may jump
// in time; the jump is folded into the shift of every stream from here on,
// so the output runs on without a gap.
void fold_timestamp_jump(input_timing *in_timing, const stream_timing *t, const AVStream *ist, AVPacket *pkt) {
    if (!in_timing->discontinuous || !is_audio_or_video(ist) || pkt->dts == AV_NOPTS_VALUE) return;
    const int64_t dts = to_microseconds(pkt->dts, ist->time_base);
    int64_t delta = 0;
    if (t->next_dts == AV_NOPTS_VALUE) {
        if (in_timing->last_dts == AV_NOPTS_VALUE) return;
        delta = dts - in_timing->last_dts;
        if (delta >= -JUMP_THRESHOLD && delta <= JUMP_THRESHOLD) return;
    } else {
        delta = dts - t->next_dts;
        const bool jumped = delta < -JUMP_THRESHOLD || delta > JUMP_THRESHOLD;
        if (!jumped && dts + BACKWARD_TOLERANCE >= t->dts) return;
    }
    in_timing->offset -= delta;
    shift_packet(pkt, -delta, ist->time_base);
}

// The dts a packet without one gets, and the prediction for the next: the
// first from the first pts less the reorder delay, then the previous dts
// plus the packet's duration (or one frame).
void predict_dts(stream_timing *t, const AVStream *ist, AVPacket *pkt) {
    if (!t->saw_first) {
        const AVRational rate = ist->avg_frame_rate;
        t->dts = rate.num ? -static_cast<int64_t>(ist->codecpar->video_delay * AV_TIME_BASE / av_q2d(rate)) : 0;
        if (pkt->pts != AV_NOPTS_VALUE) t->dts += av_rescale_q(pkt->pts, ist->time_base, MICROSECONDS);
        t->saw_first = true;
    }
    if (t->next_dts == AV_NOPTS_VALUE) t->next_dts = t->dts;
    if (pkt->dts != AV_NOPTS_VALUE) t->next_dts = av_rescale_q(pkt->dts, ist->time_base, MICROSECONDS);
    t->dts = t->next_dts;
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = av_rescale_q(t->dts, MICROSECONDS, ist->time_base);
    if (ist->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    if (pkt->duration > 0) {
        t->next_dts += av_rescale_q(pkt->duration, ist->time_base, MICROSECONDS);
    } else if (ist->avg_frame_rate.num > 0) {
        t->next_dts += av_rescale_q(1, av_inv_q(ist->avg_frame_rate), MICROSECONDS);
    }
}

} // namespace

void input_timing_init(input_timing *t, const AVFormatContext *in) {
    const int64_t start = in->start_time == AV_NOPTS_VALUE ? 0 : in->start_time;
    t->offset = -start;
    t->last_dts = AV_NOPTS_VALUE;
    t->discontinuous = (in->iformat->flags & AVFMT_TS_DISCONT) != 0;
    if (!t->discontinuous || in->start_time == AV_NOPTS_VALUE) return;
    // The dropped audio may start earlier than anything kept.
    int64_t earliest = INT64_MAX;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream *st = in->streams[i];
        if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
        earliest = std::min(earliest, av_rescale_q(st->start_time, st->time_base, MICROSECONDS));
    }
    if (earliest != INT64_MAX && earliest > start) t->offset = -earliest;
}

void stream_timing_init(stream_timing *t) {
    t->next_dts = AV_NOPTS_VALUE;
    t->dts = 0;
    t->saw_first = false;
    t->wrap_checked = false;
    t->last_mux_dts = AV_NOPTS_VALUE;
}

void time_input_packet(input_timing *in_timing, stream_timing *t, const AVFormatContext *in, const AVStream *ist,
                       AVPacket *pkt) {
    unwrap_first_timestamps(t, in, ist, pkt);
    shift_packet(pkt, in_timing->offset, ist->time_base);
    fold_timestamp_jump(in_timing, t, ist, pkt);
    if (pkt->dts != AV_NOPTS_VALUE) in_timing->last_dts = to_microseconds(pkt->dts, ist->time_base);
    predict_dts(t, ist, pkt);
}

void mend_for_muxer(stream_timing *t, const AVOutputFormat *format, const AVCodecParameters *par, AVPacket *pkt) {
    if (format->flags & AVFMT_NOTIMESTAMPS) return;
    // A packet that came without any timestamp (a damaged capture) has only
    // its predicted dts. Matroska, NUT and FLV refuse it without a pts, and
    // libavformat means to refuse it everywhere; MP4's muxer gives it the
    // dts as pts, and so does every container here, a guess at when it shows.
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
        // Both become the middle one of pts, dts and the earliest dts allowed.
        const int64_t floor = t->last_mux_dts == AV_NOPTS_VALUE ? INT64_MIN : t->last_mux_dts + 1;
        pkt->pts = pkt->dts = std::max(std::min(pkt->pts, pkt->dts), std::min(std::max(pkt->pts, pkt->dts), floor));
    }
    const AVMediaType type = par->codec_type;
    const bool ordered = (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) &&
                         par->codec_id != AV_CODEC_ID_VP9;
    if (ordered && pkt->dts != AV_NOPTS_VALUE && t->last_mux_dts != AV_NOPTS_VALUE) {
        const int64_t earliest = t->last_mux_dts + ((format->flags & AVFMT_TS_NONSTRICT) ? 0 : 1);
        if (pkt->dts < earliest) {
            if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, earliest);
            pkt->dts = earliest;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE) t->last_mux_dts = pkt->dts;
}
