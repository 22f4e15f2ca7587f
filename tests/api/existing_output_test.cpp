// Muxers that open their files themselves (image files, HLS playlists) keep
// the promise of every other output: a file already at the output path is
// replaced by a finished output or left as it was.
#include <gtest/gtest.h>
#include <hushreel.h>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

struct self_opening_case {
    const char *name;
    std::string (*input)();
    const char *out;
    int32_t state;
    const char *error;
};

std::string one_png_frame_mkv() {
    return fx::make("one_frame.mkv", "-f lavfi -i testsrc=size=64x48:rate=1:duration=1 -f lavfi -i sine=duration=1 "
                                     "-frames:v 1 -c:v png -c:a aac");
}

// A still image holds one frame: the second one fails the job.
const self_opening_case SELF_OPENING_CASES[] = {
    {"one frame to a still image", one_png_frame_mkv, "existing_frame.png", HUSHREEL_STATE_DONE, ""},
    {"video to a still image", fx::video_audio_mkv, "existing_still.png", HUSHREEL_STATE_FAILED, "write frame failed"},
    {"HLS playlist", fx::video_audio_mp4, "existing_list.m3u8", HUSHREEL_STATE_DONE, ""},
};

TEST(ExistingOutput, MuxerThatOpensItsOwnFileKeepsOrReplacesIt) {
    for (const self_opening_case &c : SELF_OPENING_CASES) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        const std::string out = fx::write_text(c.out, "an older file at the output path\n");
        const fx::file_watch watch = fx::watch_files(in, out);
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        ASSERT_GE(id, 0);
        const int32_t state = fx::wait_final(id);
        EXPECT_EQ(state, c.state);
        if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(fx::parse(hushreel_result(id))["error"], c.error);
        hushreel_free(id);
        fx::expect_nothing_lost(watch, state);
        if (state == HUSHREEL_STATE_DONE) {
            // A playlist names its segments; the oracle reads them through it.
            const auto streams = fx::ffprobe(out)["streams"];
            ASSERT_EQ(streams.size(), 1u);
            EXPECT_EQ(streams[0]["codec_type"], "video");
        }
    }
}

} // namespace
