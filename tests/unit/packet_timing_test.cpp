// What the muxer is handed: packets whose dts lies after their pts, or at or
// before the stream's previous dts, are mended as a stream copy by FFmpeg's
// own tool mends them, so that a muxer never refuses a copied packet. Real
// files show these only now and then (broadcast captures cut mid-stream);
// here each is set up directly.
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
    int codec_type;
    int64_t last_mux_dts;
    int64_t pts, dts;
    int64_t mended_pts, mended_dts;
};

const mend_case MEND_CASES[] = {
    {"in order: unchanged", AVMEDIA_TYPE_VIDEO, 10, 14, 11, 14, 11},
    {"first packet: unchanged", AVMEDIA_TYPE_VIDEO, UNSET, 3, 1, 3, 1},
    {"dts after pts, first packet: both pts", AVMEDIA_TYPE_VIDEO, UNSET, 5, 9, 5, 5},
    {"dts after pts: both the middle of pts, dts and last + 1", AVMEDIA_TYPE_VIDEO, 6, 5, 9, 7, 7},
    {"dts after pts, last + 1 beyond both: both one after the last", AVMEDIA_TYPE_VIDEO, 20, 5, 9, 21, 21},
    {"dts repeated: one after the last, pts kept", AVMEDIA_TYPE_VIDEO, 10, 14, 10, 14, 11},
    {"dts backwards: pts raised with it", AVMEDIA_TYPE_SUBTITLE, 10, 8, 8, 11, 11},
    {"data streams keep their order as given", AVMEDIA_TYPE_DATA, 10, 8, 8, 8, 8},
};

TEST(PacketTiming, MendsWhatTheMuxerRefuses) {
    const AVOutputFormat *mp4 = av_guess_format("mp4", nullptr, nullptr);
    ASSERT_NE(mp4, nullptr);
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    for (const mend_case &c : MEND_CASES) {
        SCOPED_TRACE(c.what);
        stream_timing t{};
        stream_timing_init(&t);
        t.last_mux_dts = c.last_mux_dts;
        pkt->pts = c.pts;
        pkt->dts = c.dts;
        mend_for_muxer(&t, mp4, c.codec_type, pkt);
        EXPECT_EQ(pkt->pts, c.mended_pts);
        EXPECT_EQ(pkt->dts, c.mended_dts);
        EXPECT_EQ(t.last_mux_dts, c.mended_dts);
    }
    av_packet_free(&pkt);
}

// A muxer that allows equal dts (Matroska) takes a repeat as it is; one that
// writes no timestamps is handed the packet untouched.
TEST(PacketTiming, FollowsTheMuxersOwnRules) {
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    stream_timing t{};
    stream_timing_init(&t);
    t.last_mux_dts = 10;
    pkt->pts = 12;
    pkt->dts = 10;
    mend_for_muxer(&t, av_guess_format("matroska", nullptr, nullptr), AVMEDIA_TYPE_VIDEO, pkt);
    EXPECT_EQ(pkt->dts, 10);

    const AVOutputFormat *no_timestamps = av_guess_format("image2pipe", nullptr, nullptr);
    ASSERT_TRUE(no_timestamps->flags & AVFMT_NOTIMESTAMPS);
    pkt->pts = 5;
    pkt->dts = 9;
    mend_for_muxer(&t, no_timestamps, AVMEDIA_TYPE_VIDEO, pkt);
    EXPECT_EQ(pkt->pts, 5);
    EXPECT_EQ(pkt->dts, 9);
    av_packet_free(&pkt);
}

} // namespace
