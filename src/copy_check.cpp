#include "copy_check.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "media_input.h"
#include "nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};

// What the comparison keeps while it reads.
struct reading {
    const copy_record *r;
    AVFormatContext *out;
    int64_t *next;               // per stream, the number of the next packet
    int *length_size;            // per stream, how the output stores NAL units
    int64_t *tolerance;          // per stream, in microseconds: one tick of each side's time base
    bool units_moved;            // the container may add or move units (MPEG-TS adds delimiters)
    bool stores_dts;             // the container stores decoding times
    bool dts_where_differs;      // only those that differ from the presentation time
    bool times_where_pes_starts; // MPEG: a packet that starts no PES packet has no times of its own
    bool shift_known;
    int64_t shift; // output time less the record's, in microseconds
    int64_t shift_tolerance;
};

int64_t tick_us(AVRational time_base) {
    return av_rescale_q_rnd(1, time_base, MICROSECONDS, AV_ROUND_UP);
}

int64_t to_us(int64_t ts, AVRational time_base) {
    return av_rescale_q(ts, time_base, MICROSECONDS);
}

bool is_named(const AVInputFormat *format, const char *name) {
    return std::strstr(format->name, name) != nullptr;
}

// Matroska stores presentation times alone; the demuxer guesses the rest.
bool format_stores_dts(const AVInputFormat *format) {
    return !is_named(format, "matroska") && !is_named(format, "webm");
}

int prepare(reading *rd) {
    const int32_t count = rd->r->count;
    const auto n = static_cast<size_t>(count > 0 ? count : 1);
    rd->next = static_cast<int64_t *>(av_calloc(n, sizeof *rd->next));
    rd->length_size = static_cast<int *>(av_calloc(n, sizeof *rd->length_size));
    rd->tolerance = static_cast<int64_t *>(av_calloc(n, sizeof *rd->tolerance));
    if (!rd->next || !rd->length_size || !rd->tolerance) return AVERROR(ENOMEM);
    rd->units_moved = is_named(rd->out->iformat, "mpegts");
    rd->dts_where_differs = rd->units_moved;
    rd->stores_dts = format_stores_dts(rd->out->iformat);
    rd->times_where_pes_starts = is_named(rd->out->iformat, "mpeg");
    return 0;
}

void release(reading *rd) {
    av_freep(&rd->next);
    av_freep(&rd->length_size);
    av_freep(&rd->tolerance);
}

// Output stream i against the stream the copy wrote there: the same codec.
// Also notes how it stores NAL units and how finely it times packets.
bool describe_stream(reading *rd, int32_t i, copy_check *check) {
    const stream_record *s = &rd->r->streams[i];
    const AVStream *st = rd->out->streams[i];
    const AVCodecParameters *par = st->codecpar;
    if (par->codec_id != s->codec_id) {
        set_difference(check, s->input_index, -1, "codec differs");
        return false;
    }
    rd->length_size[i] = nal_length_size(par->codec_id, par->extradata, par->extradata_size);
    rd->tolerance[i] = tick_us(s->time_base) + tick_us(st->time_base);
    return true;
}

// A track after the streams written that MP4's and MOV's muxer make of
// their own: a timecode track of a kept video stream's timecode, or the
// chapters' text track, which the demuxer reads as chapters and discards.
bool is_muxer_track(const AVStream *st) {
    const bool timecode =
        st->codecpar->codec_type == AVMEDIA_TYPE_DATA && st->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd');
    return timecode || st->discard == AVDISCARD_ALL;
}

// The streams the output holds against those the copy wrote, as far as
// they are known: MPEG-TS may find more as it reads.
bool compare_streams(reading *rd, copy_check *check) {
    const auto held = static_cast<int32_t>(rd->out->nb_streams);
    for (int32_t i = rd->r->count; i < held; ++i) {
        if (!is_muxer_track(rd->out->streams[i])) {
            set_difference(check, -1, -1, "a stream that the copy did not write");
            return false;
        }
    }
    for (int32_t i = 0; i < held && i < rd->r->count; ++i)
        if (rd->tolerance[i] == 0 && !describe_stream(rd, i, check)) return false;
    return true;
}

bool same_payload(const reading *rd, int32_t i, const packet_mark *expected, const AVPacket *pkt, copy_check *check) {
    const stream_record *s = &rd->r->streams[i];
    const auto size = static_cast<size_t>(pkt->size > 0 ? pkt->size : 0);
    if (XXH3_64bits(pkt->data, size) == expected->payload) return true;
    const int64_t number = rd->next[i];
    const bool stored_otherwise = s->length_size != rd->length_size[i] || rd->units_moved;
    if (!has_nal_units(s->codec_id) || !stored_otherwise) {
        set_difference(check, s->input_index, number, "payload differs");
        return false;
    }
    uint64_t units = 0;
    if (!expected->units_parsed || !hash_nal_units(s->codec_id, rd->length_size[i], pkt->data, size, &units)) {
        set_difference(check, s->input_index, number,
                       "payload not comparable: stored another way, and its NAL units do not parse");
        return false;
    }
    if (units == expected->units) return true;
    set_difference(check, s->input_index, number, "payload differs (compared by NAL units)");
    return false;
}

bool same_flags(const reading *rd, int32_t i, const packet_mark *expected, const AVPacket *pkt, copy_check *check) {
    const int differs = (pkt->flags ^ expected->flags) & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD);
    if (!differs) return true;
    const char *what = differs & AV_PKT_FLAG_KEY ? "key-frame flag differs" : "discard flag differs";
    set_difference(check, rd->r->streams[i].input_index, rd->next[i], what);
    return false;
}

// One timestamp against its mark: a shift that every stream shares is no
// difference, and the first pair of times seen sets it.
bool same_time(reading *rd, int32_t i, const char *name, int64_t expected, int64_t found, copy_check *check) {
    if (expected == AV_NOPTS_VALUE) return true;
    const stream_record *s = &rd->r->streams[i];
    char what[DIFFERENCE_CAP];
    if (found == AV_NOPTS_VALUE) {
        std::snprintf(what, sizeof what, "%s missing", name);
        set_difference(check, s->input_index, rd->next[i], what);
        return false;
    }
    const int64_t expected_us = to_us(expected, s->time_base);
    const int64_t found_us = to_us(found, rd->out->streams[i]->time_base);
    if (!rd->shift_known) {
        rd->shift_known = true;
        rd->shift = found_us - expected_us;
        rd->shift_tolerance = rd->tolerance[i];
    }
    if (std::llabs(found_us - expected_us - rd->shift) <= rd->tolerance[i] + rd->shift_tolerance) return true;
    const int64_t shifted_us = expected_us + rd->shift;
    std::snprintf(what, sizeof what, "%s differs: %lld us in the output, %lld us expected", name,
                  static_cast<long long>(found_us), static_cast<long long>(shifted_us));
    set_difference(check, s->input_index, rd->next[i], what);
    return false;
}

// Whether the output holds the packet's decoding time: Matroska stores none,
// MPEG-TS one only where it differs from the presentation time; elsewhere
// the demuxer's guess is no copy's to answer for.
bool stores_dts(const reading *rd, const packet_mark *expected) {
    if (rd->dts_where_differs) return expected->dts != expected->pts;
    return rd->stores_dts;
}

bool same_packet(reading *rd, const AVPacket *pkt, copy_check *check) {
    const copy_record *r = rd->r;
    const int32_t i = pkt->stream_index;
    if (i >= r->count && static_cast<unsigned>(i) < rd->out->nb_streams && is_muxer_track(rd->out->streams[i]))
        return true;
    if (i < 0 || i >= r->count) {
        set_difference(check, -1, -1, "a stream that the copy did not write");
        return false;
    }
    if (rd->tolerance[i] == 0 && !describe_stream(rd, i, check)) return false;
    const stream_record *s = &r->streams[i];
    if (rd->next[i] >= s->count) {
        set_difference(check, s->input_index, rd->next[i], "a packet that the copy did not write");
        return false;
    }
    const packet_mark *expected = &s->marks[rd->next[i]];
    // An MPEG muxer stores the times of a packet only where a PES packet
    // starts with it; the demuxer gives none for the others.
    const bool no_pts = rd->times_where_pes_starts && pkt->pts == AV_NOPTS_VALUE;
    const bool no_dts = rd->times_where_pes_starts && pkt->dts == AV_NOPTS_VALUE;
    const bool same = same_payload(rd, i, expected, pkt, check) && same_flags(rd, i, expected, pkt, check) &&
                      (no_pts || same_time(rd, i, "pts", expected->pts, pkt->pts, check)) &&
                      (no_dts || !stores_dts(rd, expected) || same_time(rd, i, "dts", expected->dts, pkt->dts, check));
    ++rd->next[i];
    return same;
}

bool read_all(reading *rd, copy_check *check) {
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) {
        check->reason = AVERROR(ENOMEM);
        set_difference(check, -1, -1, "not compared: out of memory");
        return false;
    }
    bool same = true;
    for (;;) {
        const int ret = av_read_frame(rd->out, pkt);
        if (ret == AVERROR_EOF) break;
        if (ret < 0) {
            check->reason = ret;
            set_difference(check, -1, -1, "the output could not be read back");
            same = false;
            break;
        }
        same = same_packet(rd, pkt, check);
        av_packet_unref(pkt);
        if (!same) break;
    }
    av_packet_free(&pkt);
    return same;
}

// What the copy wrote and the output lacks: a stream, or packets at the end
// of one.
bool nothing_missing(const reading *rd, copy_check *check) {
    const copy_record *r = rd->r;
    const auto held = static_cast<int32_t>(rd->out->nb_streams);
    for (int32_t i = 0; i < r->count; ++i) {
        const stream_record *s = &r->streams[i];
        if (i >= held) {
            set_difference(check, s->input_index, -1, "stream missing");
            return false;
        }
        if (rd->next[i] < s->count) {
            set_difference(check, s->input_index, rd->next[i], "packet missing");
            return false;
        }
    }
    return true;
}

} // namespace

void set_difference(copy_check *check, int32_t stream, int64_t packet, const char *what) {
    check->equal = false;
    check->stream = stream;
    check->packet = packet;
    std::snprintf(check->what, sizeof check->what, "%s", what);
}

// A container that stores a stream of bytes, not packets: its demuxer finds
// the packets again with a parser.
bool stores_no_packets(const AVInputFormat *format) {
    const char *const names[] = {"mpegts", "mpeg", "mpegvideo", "h264", "hevc", "m4v"};
    return std::any_of(std::begin(names), std::end(names),
                       [format](const char *name) { return is_named(format, name); });
}

void check_copy(const copy_record *r, AVFormatContext *out, copy_check *check) {
    *check = copy_check{};
    check->stream = -1;
    check->packet = -1;
    reading rd{};
    rd.r = r;
    rd.out = out;
    // The packets as they are stored: a parser would split and join them.
    // MPEG-TS and program streams (and elementary streams) store no packet
    // boundaries or key-frame flags that their demuxers give back without one.
    if (!stores_no_packets(out->iformat)) out->flags |= AVFMT_FLAG_NOPARSE;
    // Every packet of the streams written, also of those that the demuxer
    // reads as something else and discards (MP4's chapter track).
    for (unsigned i = 0; i < out->nb_streams && static_cast<int32_t>(i) < r->count; ++i)
        out->streams[i]->discard = AVDISCARD_DEFAULT;
    // A container whose header does not hold the streams' parameters gives
    // them, and its parsers what they need, from its first packets, which
    // the read below still gets.
    if ((out->ctx_flags & AVFMTCTX_NOHEADER) != 0 && avformat_find_stream_info(out, nullptr) < 0) {
        set_difference(check, -1, -1, "the output could not be read back");
        return;
    }
    if (prepare(&rd) < 0) {
        check->reason = AVERROR(ENOMEM);
        set_difference(check, -1, -1, "not compared: out of memory");
    } else if (compare_streams(&rd, check) && read_all(&rd, check) && compare_streams(&rd, check) &&
               nothing_missing(&rd, check)) {
        check->equal = true;
        check->streams = r->count;
        for (int32_t i = 0; i < r->count; ++i)
            check->packets += r->streams[i].count;
    }
    release(&rd);
}

void check_copy_fd(const copy_record *r, int fd, const char *path, copy_check *check) {
    AVFormatContext *out = nullptr;
    // A copy is one file: it names no other that the read-back would open.
    input_parts none{};
    input_parts_init(&none);
    const int ret = open_input_fd(&out, fd, path, &none);
    if (ret < 0) {
        *check = copy_check{};
        check->reason = ret;
        set_difference(check, -1, -1, "the output could not be read back");
        return;
    }
    check_copy(r, out, check);
    close_input(&out);
}
