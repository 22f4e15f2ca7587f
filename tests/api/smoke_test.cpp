/*
 * Takes one job from start to free, prints its reports, and has ffprobe confirm two streams in the
 * output: the video and subtitles of an input that also had two audio streams.
 */
#include <gtest/gtest.h>
#include <hushreel.h>

#include "fixtures.h"
#include "job.h"

TEST(Smoke, StripsAudio) {
    const std::string in = fx::video_audio_mkv();
    const std::string out = fx::path("smoke_out.mkv");
    const int32_t id = hushreel_start(in.c_str(), out.c_str());
    ASSERT_GE(id, 0);
    EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    std::printf("%s\n%s\n", hushreel_progress(id), hushreel_result(id));
    std::printf("%s\n", hushreel_probe(out.c_str()));
    hushreel_free(id);
    const auto probe = fx::ffprobe(out);
    ASSERT_FALSE(probe.is_null());
    EXPECT_EQ(probe["streams"].size(), 2u);
}
