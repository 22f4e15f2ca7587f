// What the muxer is handed: packets whose dts lies after their pts, or at or
// before the stream's previous dts, are mended as a stream copy by FFmpeg's
// own tool mends them, and a packet without a pts gets its dts, so that a
// muxer never refuses a copied packet. Real files show these only now and
// then (broadcast captures cut mid-stream); here each is set up directly.
#include <gtest/gtest.h>

#include "packet_timing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr int64_t UNSET = AV_NOPTS_VALUE;

struct mend_case {
    const char *what;
    AVMediaType codec_type;
    AVCodecID codec_id;
    int64_t last_mux_dts;
    int64_t pts, dts;
    int64_t mended_pts, mended_dts;
};

const mend_case MEND_CASES[] = {
    {"in order: unchanged", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 10, 14, 11, 14, 11},
    {"first packet: unchanged", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, UNSET, 3, 1, 3, 1},
    {"dts after pts, first packet: both pts", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, UNSET, 5, 9, 5, 5},
    {"dts after pts: both the middle of pts, dts and last + 1", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 6, 5, 9, 7, 7},
    {"dts after pts, last + 1 beyond both: both one after the last", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 20, 5, 9, 21,
     21},
    {"dts repeated: one after the last, pts kept", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 10, 14, 10, 14, 11},
    {"dts backwards: pts raised with it", AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, 10, 8, 8, 11, 11},
    {"data streams keep their order as given", AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE, 10, 8, 8, 8, 8},
    {"VP9 packets may share a dts", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, 10, 14, 10, 14, 10},
    {"no pts: the dts", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 10, UNSET, 12, 12, 12},
    {"no pts, dts repeated: both one after the last", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 10, UNSET, 10, 11, 11},
};

TEST(PacketTiming, MendsWhatTheMuxerRefuses) {
    const AVOutputFormat *mp4 = av_guess_format("mp4", nullptr, nullptr);
    ASSERT_NE(mp4, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVCodecParameters *par = avcodec_parameters_alloc();
    ASSERT_NE(pkt, nullptr);
    ASSERT_NE(par, nullptr);
    for (const mend_case &c : MEND_CASES) {
        SCOPED_TRACE(c.what);
        stream_timing t{};
        stream_timing_init(&t);
        t.last_mux_dts = c.last_mux_dts;
        pkt->pts = c.pts;
        pkt->dts = c.dts;
        par->codec_type = c.codec_type;
        par->codec_id = c.codec_id;
        mend_for_muxer(&t, mp4, par, pkt);
        EXPECT_EQ(pkt->pts, c.mended_pts);
        EXPECT_EQ(pkt->dts, c.mended_dts);
        EXPECT_EQ(t.last_mux_dts, c.mended_dts);
    }
    avcodec_parameters_free(&par);
    av_packet_free(&pkt);
}

// A muxer that allows equal dts (Matroska) takes a repeat as it is; one that
// writes no timestamps is handed the packet untouched.
TEST(PacketTiming, FollowsTheMuxersOwnRules) {
    AVPacket *pkt = av_packet_alloc();
    AVCodecParameters *par = avcodec_parameters_alloc();
    ASSERT_NE(pkt, nullptr);
    ASSERT_NE(par, nullptr);
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    stream_timing t{};
    stream_timing_init(&t);
    t.last_mux_dts = 10;
    pkt->pts = 12;
    pkt->dts = 10;
    mend_for_muxer(&t, av_guess_format("matroska", nullptr, nullptr), par, pkt);
    EXPECT_EQ(pkt->dts, 10);

    const AVOutputFormat *no_timestamps = av_guess_format("image2pipe", nullptr, nullptr);
    ASSERT_TRUE(no_timestamps->flags & AVFMT_NOTIMESTAMPS);
    pkt->pts = 5;
    pkt->dts = 9;
    mend_for_muxer(&t, no_timestamps, par, pkt);
    EXPECT_EQ(pkt->pts, 5);
    EXPECT_EQ(pkt->dts, 9);
    avcodec_parameters_free(&par);
    av_packet_free(&pkt);
}

} // namespace
