// The bytes that a file's audio takes. Most containers state a bit rate per
// stream; Matroska written by FFmpeg, WebM and Ogg state none, so mkvmerge's
// statistics tags are used where present, and otherwise the rate is measured
// over the first seconds of the stream and scaled to the file's duration.
#include "audio_estimate.h"

#include <cstdlib>
#include <cstring>

#include "media_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace {

// The measuring read stops once every measured stream spans this much audio,
// or once it has read this many bytes of the file, or at the end of the file.
constexpr int64_t MEASURE_SPAN_US = 10 * static_cast<int64_t>(AV_TIME_BASE);
constexpr int64_t MEASURE_READ_BYTES = 8 << 20;
// A stream's clock that jumps further than this, either way, starts a new run
// of timestamps (a broadcast capture's discontinuity, two files joined): the
// jump is no audio. FFmpeg's own tools take 10 s as a jump too.
constexpr int64_t CLOCK_JUMP_US = 10 * static_cast<int64_t>(AV_TIME_BASE);
// Timestamps of damaged files can be anything; those beyond 2^60 µs (36 000
// years) are left out, which keeps the sums below from overflowing.
constexpr int64_t TIMESTAMP_LIMIT_US = int64_t{1} << 60;
// AV_TIME_BASE_Q, which FFmpeg writes as a C compound literal.
constexpr AVRational MICROSECONDS = {1, AV_TIME_BASE};
// libavformat opens at most 1000 streams unless its caller raises the limit.
constexpr unsigned MEASURE_STREAMS = 1024;

struct stream_measure {
    bool wanted;
    int64_t bytes;
    int64_t closed_us;    // the time that the runs of timestamps before this one cover
    int64_t run_start_us; // AV_NOPTS_VALUE until a packet has a timestamp
    int64_t run_end_us;   // the latest timestamp of the run plus its packet's duration
};

stream_measure g_measures[MEASURE_STREAMS];

// a × b / c, truncated, and at most cap; a, b >= 0 and c > 0. The product of
// two 64-bit numbers always fits in 128 bits.
int64_t scaled_capped(int64_t a, int64_t b, int64_t c, int64_t cap) {
    __extension__ using wide = unsigned __int128;
    const wide q = static_cast<wide>(a) * static_cast<wide>(b) / static_cast<wide>(c);
    return q > static_cast<wide>(cap) ? cap : static_cast<int64_t>(q);
}

// a + b, at most cap; 0 <= a <= cap and b >= 0.
int64_t add_capped(int64_t a, int64_t b, int64_t cap) {
    return b > cap - a ? cap : a + b;
}

// A statistics tag's value as mkvmerge writes it ("BPS", "NUMBER_OF_BYTES"),
// under its name alone or with a language ("BPS-eng"); 0 when the stream has
// none that is a positive whole number.
int64_t statistics_tag(const AVStream *st, const char *name) {
    const size_t name_len = std::strlen(name);
    const AVDictionaryEntry *tag = nullptr;
    while ((tag = av_dict_get(st->metadata, name, tag, AV_DICT_IGNORE_SUFFIX))) {
        const char after = tag->key[name_len];
        if (after != '\0' && after != '-') continue;
        char *end = nullptr;
        const long long value = std::strtoll(tag->value, &end, 10);
        if (end != tag->value && *end == '\0' && value > 0) return value;
    }
    return 0;
}

// The term from the stream's stated rate or statistics tags; -1 when they
// give none.
int64_t rate_term(const AVStream *st, int64_t duration_ms, int64_t cap) {
    const int64_t bit_rate = st->codecpar->bit_rate;
    if (bit_rate > 0 && duration_ms > 0) return scaled_capped(bit_rate, duration_ms, 8000, cap);
    const int64_t stream_bytes = statistics_tag(st, "NUMBER_OF_BYTES");
    if (stream_bytes > 0) return stream_bytes < cap ? stream_bytes : cap;
    const int64_t tagged_rate = statistics_tag(st, "BPS");
    if (tagged_rate > 0 && duration_ms > 0) return scaled_capped(tagged_rate, duration_ms, 8000, cap);
    return -1;
}

// The bytes of the stream's packets that lie within the file, by the
// demuxer's index (MP4's sample tables), where that index places some
// packet past the file's end: a file cut short, whose header states more
// than the file holds. -1 where the index says nothing of the kind.
int64_t bytes_held_when_cut(AVStream *st, int64_t file_size) {
    const int count = index_entry_count(st);
    if (count <= 0 || file_size <= 0) return -1;
    int64_t held = 0;
    bool cut = false;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry *e = index_entry(st, i);
        // An index of places without sizes (Matroska's cues) tells nothing.
        if (!e || e->pos < 0 || e->size <= 0) return -1;
        if (e->pos + e->size <= file_size)
            held += e->size;
        else
            cut = true;
    }
    return cut ? held : -1;
}

// The term from what the container states, but never more than the file
// holds of the stream where its index shows it cut short; -1 when the
// container states nothing.
int64_t stated_term(AVStream *st, int64_t duration_ms, int64_t file_size, int64_t cap) {
    const int64_t term = rate_term(st, duration_ms, cap);
    const int64_t held = term >= 0 ? bytes_held_when_cut(st, file_size) : -1;
    return held >= 0 && held < term ? held : term;
}

// The audio time that the counted packets cover, in microseconds.
int64_t span_us(const stream_measure &m) {
    if (m.run_start_us == AV_NOPTS_VALUE) return 0;
    return add_capped(m.closed_us, m.run_end_us - m.run_start_us, INT64_MAX);
}

bool within_limit(int64_t us) {
    return us != AV_NOPTS_VALUE && us >= -TIMESTAMP_LIMIT_US && us <= TIMESTAMP_LIMIT_US;
}

void count_packet(stream_measure *m, const AVPacket *pkt, AVRational time_base) {
    m->bytes += pkt->size;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return;
    // av_rescale_q gives AV_NOPTS_VALUE where the result does not fit.
    const int64_t start = av_rescale_q(ts, time_base, MICROSECONDS);
    const int64_t duration = pkt->duration > 0 ? av_rescale_q(pkt->duration, time_base, MICROSECONDS) : 0;
    if (!within_limit(start) || !within_limit(duration)) return;
    const int64_t end = start + duration;
    const bool new_run = m->run_start_us == AV_NOPTS_VALUE || start > m->run_end_us + CLOCK_JUMP_US ||
                         start < m->run_end_us - CLOCK_JUMP_US;
    if (new_run) {
        m->closed_us = span_us(*m);
        m->run_start_us = start;
        m->run_end_us = end;
        return;
    }
    if (start < m->run_start_us) m->run_start_us = start;
    if (end > m->run_end_us) m->run_end_us = end;
}

bool is_measured(const AVFormatContext *ctx, int index) {
    return index >= 0 && static_cast<unsigned>(index) < ctx->nb_streams &&
           static_cast<unsigned>(index) < MEASURE_STREAMS && g_measures[index].wanted;
}

// Reads the packets of the wanted streams from where the stream-info read
// left them, the other streams discarded, until each wanted stream spans
// MEASURE_SPAN_US (when stop_at_span), MEASURE_READ_BYTES have been read, or
// the input ends. True when it ended: the counts are then whole streams.
bool measure_streams(AVFormatContext *ctx, unsigned wanted, bool stop_at_span) {
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        ctx->streams[i]->discard = is_measured(ctx, static_cast<int>(i)) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const int64_t start = avio_tell(ctx->pb);
    unsigned short_streams = wanted;
    int ret = 0;
    while ((ret = av_read_frame(ctx, pkt)) >= 0) {
        if (is_measured(ctx, pkt->stream_index)) {
            stream_measure *m = &g_measures[pkt->stream_index];
            const bool was_short = span_us(*m) < MEASURE_SPAN_US;
            count_packet(m, pkt, ctx->streams[pkt->stream_index]->time_base);
            if (was_short && span_us(*m) >= MEASURE_SPAN_US) --short_streams;
        }
        av_packet_unref(pkt);
        if ((stop_at_span && short_streams == 0) || avio_tell(ctx->pb) - start >= MEASURE_READ_BYTES) break;
    }
    av_packet_free(&pkt);
    return ret == AVERROR_EOF;
}

// The sum of the measured streams' terms: their bytes where the read reached
// the end, else their rate scaled to the duration, 0 where that is unknown.
int64_t measured_terms(AVFormatContext *ctx, unsigned wanted, int64_t duration_ms, int64_t cap) {
    const bool whole = measure_streams(ctx, wanted, duration_ms > 0);
    int64_t sum = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (!is_measured(ctx, static_cast<int>(i))) continue;
        const stream_measure &m = g_measures[i];
        const int64_t span = span_us(m);
        int64_t term = 0;
        if (whole) {
            term = m.bytes < cap ? m.bytes : cap;
        } else if (duration_ms > 0 && span > 0) {
            term = scaled_capped(m.bytes, duration_ms * 1000, span, cap);
        }
        sum = add_capped(sum, term, cap);
    }
    return sum;
}

} // namespace

int64_t estimate_audio_bytes(AVFormatContext *ctx, int64_t duration_ms, int64_t size_bytes) {
    const int64_t cap = size_bytes > 0 ? size_bytes : INT64_MAX;
    int64_t sum = 0;
    unsigned wanted = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *st = ctx->streams[i];
        if (i < MEASURE_STREAMS) g_measures[i] = {false, 0, 0, AV_NOPTS_VALUE, 0};
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const int64_t term = stated_term(st, duration_ms, size_bytes, cap);
        if (term >= 0) {
            sum = add_capped(sum, term, cap);
        } else if (i < MEASURE_STREAMS && ctx->pb) {
            g_measures[i].wanted = true;
            ++wanted;
        }
    }
    if (wanted == 0) return sum;
    return add_capped(sum, measured_terms(ctx, wanted, duration_ms, cap), cap);
}
