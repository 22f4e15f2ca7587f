// hushreel_start's codes, the length limit of its paths, the order of its
// checks, and the version text.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

// TearDown runs after each test, even one that a failed ASSERT left early, so jobs still held
// there do not take slots from the next test. The busy test needs this, as it expects ids 0 to 3.
struct Start : ::testing::Test {
    void TearDown() override { fx::free_all(); }
};

// A path of exactly `length` bytes below the scratch folder, through nested
// folders that exist, ending in a file name with the given extension.
std::string path_of_length(size_t length, const std::string &extension) {
    // The callers ask for several paths under the same folders, so a folder may exist already and
    // the result of mkdir is ignored.
    std::string folder = fx::path("deep");
    (void)mkdir(folder.c_str(), 0755);
    // Each round adds 100 bytes, a slash and 99 letters, until 51 to 150 are left. A folder of 30
    // bytes and a length of 1198 leave 1168, so 11 rounds bring that to 68: a slash, 63 letters
    // and a four-byte extension. The length must exceed the folder's own, or the unsigned
    // subtraction wraps.
    while (length - folder.size() > 150) {
        folder += "/" + std::string(99, 'd');
        (void)mkdir(folder.c_str(), 0755);
    }
    const size_t name_length = length - folder.size() - 1;
    return folder + "/" + std::string(name_length - extension.size(), 'n') + extension;
}

TEST_F(Start, NullOrEmptyPathsAreRefused) {
    const std::string in = fx::video_audio_mp4();
    const std::string out = fx::path("never.mkv");
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {nullptr, out.c_str()}, {in.c_str(), nullptr}, {nullptr, nullptr}, {"", out.c_str()}, {in.c_str(), ""},
    };
    for (const auto &c : cases) {
        // A null pointer must not be streamed as text, so the message replaces it with a word.
        EXPECT_EQ(hushreel_start(c.in, c.out), HUSHREEL_ERR_ARGS)
            << (c.in ? c.in : "(null)") << " -> " << (c.out ? c.out : "(null)");
    }
    EXPECT_FALSE(fx::exists(out));
    // A refused call must not take a slot, so none of the four ids has a job.
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), -1);
}

TEST_F(Start, PathsOf1198BytesWorkAnd1199AreRefused) {
    const std::string in_1198 = path_of_length(1198, ".mp4");
    const std::string out_1198 = path_of_length(1198, ".mkv");
    const std::string in_1199 = path_of_length(1199, ".mp4");
    const std::string out_1199 = path_of_length(1199, ".mkv");
    ASSERT_EQ(in_1198.size(), 1198u);
    ASSERT_EQ(in_1199.size(), 1199u);
    // A hard link gives the same media a name of the exact length without copying it.
    ASSERT_EQ(link(fx::video_audio_mp4().c_str(), in_1198.c_str()), 0);
    ASSERT_EQ(link(fx::video_audio_mp4().c_str(), in_1199.c_str()), 0);

    // Each call has one path over the limit and one at it, so the refusal can only come from the
    // longer one.
    EXPECT_EQ(hushreel_start(in_1199.c_str(), out_1198.c_str()), HUSHREEL_ERR_ARGS);
    EXPECT_EQ(hushreel_start(in_1198.c_str(), out_1199.c_str()), HUSHREEL_ERR_ARGS);
    EXPECT_FALSE(fx::exists(out_1198));
    EXPECT_FALSE(fx::exists(out_1199));

    // Both paths are at the limit here, which shows that it holds for each path and not for their
    // sum.
    const int32_t id = hushreel_start(in_1198.c_str(), out_1198.c_str());
    ASSERT_GE(id, 0);
    const auto probe = fx::probe_done_output(id, out_1198);
    ASSERT_FALSE(probe.is_null());
    EXPECT_EQ(probe["streams"].size(), 1u);
}

TEST_F(Start, InputsAreCheckedForVideoAndAudio) {
    const std::string srt = fx::write_text(
        "only.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n");
    const std::string chapters =
        fx::write_text("chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=one\n");
    const struct {
        const char *what;
        // A function, so that an input is made only when its case is reached; the two texts
        // written above are captured by reference.
        std::function<std::string()> input;
        int32_t code; // 0: accepted
    } cases[] = {
        {"missing file", [] { return fx::path("missing.mp4"); }, HUSHREEL_ERR_OPEN},
        {"empty file", [] { return fx::write_text("empty.mp4", ""); }, HUSHREEL_ERR_OPEN},
        {"text file", [] { return fx::write_text("notes.mp4", "just some words, not media\n"); }, HUSHREEL_ERR_OPEN},
        {"directory", [] { return fx::scratch(); }, HUSHREEL_ERR_OPEN},
        {"through a regular file", [] { return fx::video_audio_mp4() + "/x.mp4"; }, HUSHREEL_ERR_OPEN},
        {"video only", fx::video_only_mp4, HUSHREEL_ERR_NO_AUDIO},
        {"audio only", fx::audio_only_m4a, HUSHREEL_ERR_NO_VIDEO},
        {"subtitles only", [&] { return srt; }, HUSHREEL_ERR_NO_VIDEO},
        {"no streams", [&] { return chapters; }, HUSHREEL_ERR_NO_VIDEO},
        {"video and audio", fx::video_audio_mp4, 0},
        {"audio with a cover picture", fx::cover_mp3, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case has its own output name, so a file left by one case cannot upset the check
        // for absence in another.
        const std::string out = fx::path("check_" + std::to_string(n++) + ".mkv");
        const int32_t id = hushreel_start(c.input().c_str(), out.c_str());
        if (c.code != 0) {
            EXPECT_EQ(id, c.code);
            EXPECT_FALSE(fx::exists(out));
            continue;
        }
        ASSERT_GE(id, 0);
        const auto probe = fx::probe_done_output(id, out);
        ASSERT_FALSE(probe.is_null());
        ASSERT_EQ(probe["streams"].size(), 1u);
        // For the MP3, the one stream left is its cover picture, which counts as video.
        EXPECT_EQ(probe["streams"][0]["codec_type"], "video");
    }
}

TEST_F(Start, InputChecksComeBeforeTheBusyCheck) {
    const std::string in = fx::video_audio_mp4();
    for (int32_t i = 0; i < 4; ++i) {
        const std::string out = fx::path("busy_" + std::to_string(i) + ".mkv");
        // Ids are given from the lowest slot up, so the job number i must get id i.
        ASSERT_EQ(hushreel_start(in.c_str(), out.c_str()), i);
    }
    // With all four jobs finished, a busy answer below can only come from slots still held, not
    // from running work.
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);

    const std::string fresh = fx::path("fifth.mkv");
    const struct {
        const char *what;
        std::string input;
        int32_t code;
    } cases[] = {
        {"null input", "", HUSHREEL_ERR_ARGS},
        {"missing input", fx::path("missing.mp4"), HUSHREEL_ERR_OPEN},
        {"text input", fx::write_text("words.mp4", "no media here\n"), HUSHREEL_ERR_OPEN},
        {"audio only", fx::audio_only_m4a(), HUSHREEL_ERR_NO_VIDEO},
        {"video only", fx::video_only_mp4(), HUSHREEL_ERR_NO_AUDIO},
        {"suitable input", in, HUSHREEL_ERR_BUSY},
    };
    // A std::string cannot hold a null pointer, so the empty input stands for one. Only the
    // suitable input passes the earlier checks and gets as far as the busy answer.
    for (const auto &c : cases) {
        EXPECT_EQ(hushreel_start(c.input.empty() ? nullptr : c.input.c_str(), fresh.c_str()), c.code) << c.what;
    }
    EXPECT_FALSE(fx::exists(fresh));
    // Finished jobs keep their slots until they are freed.
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), HUSHREEL_STATE_DONE);
}

TEST(Version, NamesTheLibavformatItWasBuiltWith) {
    std::string expected = fx::run("pkg-config --modversion libavformat");
    // The command's output ends in a newline, which would break the exact comparison below.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' '))
        expected.pop_back();
    // Nothing left means that pkg-config gave no version to compare with.
    ASSERT_FALSE(expected.empty());
    const char *first = hushreel_version();
    const std::string text = first;
    EXPECT_EQ(text, "1.0.0 (libavformat " + expected + ")");
    // The header's numbers are the library's.
    EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(HUSHREEL_VERSION_MAJOR) + "." +
                                                  std::to_string(HUSHREEL_VERSION_MINOR) + "." +
                                                  std::to_string(HUSHREEL_VERSION_PATCH));
    // This compares pointers, not text: repeated calls must return the same address, and the next
    // line checks that the text there is unchanged.
    EXPECT_EQ(hushreel_version(), first);
    EXPECT_EQ(std::string(hushreel_version()), text);
}

} // namespace
