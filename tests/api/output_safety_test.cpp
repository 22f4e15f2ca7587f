// What a job does to files other than its output: the input, other jobs'
// outputs and a file already at the output path are never harmed; the
// output is a plain local file, made like any other file and complete with
// its streams' side data.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

// Runs a test inside the scratch folder, so that relative paths such as
// "a.mp4" and "take:2.mp4" name files there.
struct Output : ::testing::Test {
    std::string saved_cwd;
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        ASSERT_EQ(chdir(fx::scratch().c_str()), 0);
    }
    void TearDown() override {
        fx::free_all();
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
    }
};

int32_t start(const std::string &in, const std::string &out) {
    return hushreel_start(in.c_str(), out.c_str());
}

int temp_files() {
    return fx::count_entries(fx::scratch(), ".hushreel-");
}

// A private copy of a fixture under the given name in the scratch folder.
std::string copy_of(const std::string &fixture, const std::string &name) {
    fx::write_file(fx::path(name), fx::read_file(fixture));
    return name;
}

TEST_F(Output, OutputNamingTheInputIsRefused) {
    const std::string in = copy_of(fx::video_audio_mp4(), "self.mp4");
    ASSERT_EQ(symlink("self.mp4", "self_link.mp4"), 0);
    ASSERT_EQ(link("self.mp4", "self_hard.mp4"), 0);
    ASSERT_EQ(mkdir("sub_self", 0755), 0);
    const std::string md5 = fx::file_md5(in);
    const std::string folder_name = fx::scratch().substr(fx::scratch().rfind('/') + 1);
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"self.mp4", "self.mp4"},
        {"self.mp4", "./self.mp4"},
        {"./self.mp4", "self.mp4"},
        {"self.mp4", "sub_self/../self.mp4"},
        {"self.mp4", "../" + folder_name + "/self.mp4"},
        {"self.mp4", fx::path("self.mp4")},
        {"self.mp4", "self_link.mp4"},
        {"self_link.mp4", "self.mp4"},
        {"self.mp4", "self_hard.mp4"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(start(c.in, c.out), HUSHREEL_ERR_ARGS) << c.in << " -> " << c.out;
    }
    EXPECT_EQ(fx::file_md5(in), md5);
    EXPECT_EQ(fx::file_md5("self_hard.mp4"), md5);
    EXPECT_EQ(temp_files(), 0);
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), -1);
}

// A done output is renamed over what is at its path: over a folder that
// fails only once the whole copy is made, and as root over /dev/null it
// would put a regular file in the device's place. Both are refused at the
// start, as is a FIFO and a link to any of them.
TEST_F(Output, OutputThatIsNotARegularFileIsRefused) {
    ASSERT_EQ(mkdir("out_folder.mkv", 0755), 0);
    ASSERT_EQ(mkfifo("out_fifo.mkv", 0644), 0);
    ASSERT_EQ(symlink("/dev/null", "null_link.mkv"), 0);
    for (const char *out : {"out_folder.mkv", "out_fifo.mkv", "/dev/null", "null_link.mkv"})
        EXPECT_EQ(start(fx::video_audio_mp4(), out), HUSHREEL_ERR_ARGS) << out;
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    EXPECT_TRUE(S_ISCHR(null_device.st_mode));
    EXPECT_EQ(temp_files(), 0);
}

TEST_F(Output, OutputOfAnUnfreedJobIsRefusedUntilItIsFreed) {
    const std::string in = fx::video_audio_mp4();
    // One job whose output exists (done), one whose output never came to be
    // (failed); both keep their output names until they are freed.
    const int32_t done = start(in, "taken.mkv");
    const int32_t failed = start(in, "taken.unknownext");
    ASSERT_GE(done, 0);
    ASSERT_GE(failed, 0);
    ASSERT_EQ(fx::wait_final(done), HUSHREEL_STATE_DONE);
    ASSERT_EQ(fx::wait_final(failed), HUSHREEL_STATE_FAILED);
    ASSERT_EQ(mkdir("sub_taken", 0755), 0);
    const std::string md5 = fx::file_md5("taken.mkv");

    for (const std::string &out :
         std::vector<std::string>{"taken.mkv", "./taken.mkv", "sub_taken/../taken.mkv", fx::path("taken.mkv")})
        EXPECT_EQ(start(in, out), HUSHREEL_ERR_ARGS) << out;
    for (const std::string &out :
         std::vector<std::string>{"taken.unknownext", "./taken.unknownext", "sub_taken/../taken.unknownext"})
        EXPECT_EQ(start(in, out), HUSHREEL_ERR_ARGS) << out;
    // After a chdir, the names still mean what they meant at each start.
    ASSERT_EQ(chdir("sub_taken"), 0);
    EXPECT_EQ(start(in, "../taken.mkv"), HUSHREEL_ERR_ARGS);
    EXPECT_EQ(start(in, "../taken.unknownext"), HUSHREEL_ERR_ARGS);
    const int32_t elsewhere = start(in, "taken.mkv");
    ASSERT_GE(elsewhere, 0);
    EXPECT_EQ(fx::wait_final(elsewhere), HUSHREEL_STATE_DONE);
    hushreel_free(elsewhere);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(fx::file_md5("taken.mkv"), md5);

    hushreel_free(done);
    hushreel_free(failed);
    const int32_t again = start(in, "./taken.mkv");
    ASSERT_GE(again, 0);
    const int32_t again_failed = start(in, "sub_taken/../taken.unknownext");
    ASSERT_GE(again_failed, 0);
    EXPECT_EQ(fx::wait_final(again), HUSHREEL_STATE_DONE);
    EXPECT_EQ(fx::wait_final(again_failed), HUSHREEL_STATE_FAILED);
}

// A file at the output path is replaced by a complete output and by nothing
// else: not by a failure, not by a cancel, not by freeing the job.
TEST_F(Output, ExistingOutputIsReplacedOnlyByACompleteOutput) {
    const std::string existing = "the user's own file, not to be lost\n";
    const struct {
        const char *what;
        std::string input;
        std::string output;
        int32_t ending;
        bool cancel_while_running;
    } cases[] = {
        {"unknown extension", fx::video_audio_mp4(), "keep.unknownext", HUSHREEL_STATE_FAILED, false},
        {"header refused", fx::video_audio_mkv(), "keep.mp4", HUSHREEL_STATE_FAILED, false},
        {"cancelled", fx::running_mkv(), "keep.mkv", HUSHREEL_STATE_CANCELLED, true},
        {"done", fx::video_audio_mp4(), "replace.mkv", HUSHREEL_STATE_DONE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fx::write_file(c.output, existing);
        const int32_t id = start(c.input, c.output);
        ASSERT_GE(id, 0);
        if (c.cancel_while_running) {
            while (hushreel_status(id) < HUSHREEL_STATE_DONE && fx::parse(hushreel_progress(id))["packets"] == 0)
                std::this_thread::yield();
            hushreel_cancel(id);
        }
        ASSERT_EQ(fx::wait_final(id), c.ending) << hushreel_result(id);
        const auto r = fx::parse(hushreel_result(id));
        hushreel_free(id);
        EXPECT_EQ(temp_files(), 0);
        if (c.ending != HUSHREEL_STATE_DONE) {
            EXPECT_EQ(fx::read_file(c.output), existing);
            continue;
        }
        EXPECT_EQ(fx::size_of(c.output), r["out_size_bytes"]);
        const auto probe = fx::ffprobe(c.output);
        ASSERT_FALSE(probe.is_null());
        EXPECT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(fx::video_hash(c.output), fx::video_hash(c.input));
    }
}

TEST_F(Output, OutputPermissionsFollowTheUmask) {
    const std::string in = fx::video_audio_mp4();
    for (const mode_t mask : {022, 002, 027}) {
        SCOPED_TRACE(mask);
        const std::string out = "mode_" + std::to_string(mask) + ".mkv";
        const mode_t saved = umask(mask);
        const int32_t id = start(in, out);
        const int32_t state = id >= 0 ? fx::wait_final(id) : id;
        umask(saved);
        ASSERT_EQ(state, HUSHREEL_STATE_DONE);
        hushreel_free(id);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

// Room is reserved for an output the size of its input while it is
// written; a done output keeps only the blocks its bytes fill.
TEST_F(Output, DoneOutputHoldsNoRoomPastItsEnd) {
    const std::string in = fx::make("mostly_audio.mkv", "-f lavfi -i testsrc=size=64x64:rate=5:duration=2 -f lavfi -i "
                                                        "sine=duration=2:sample_rate=48000 -map 0 -map 1 -c:v mpeg4 "
                                                        "-c:a pcm_s16le -ac 2");
    const int64_t in_size = fx::size_of(in);
    for (const std::string out : {"room.mkv", "room.mp4", "room.ts"}) {
        SCOPED_TRACE(out);
        const int32_t id = start(in, out);
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
        hushreel_free(id);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        ASSERT_LT(st.st_size * 4, in_size);
        EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, st.st_size + 64 * 1024);
    }
}

TEST_F(Output, StreamSideDataIsCarriedOver) {
    const std::string in = fx::rotated_mp4();
    const auto in_probe = fx::ffprobe(in);
    ASSERT_FALSE(in_probe.is_null());
    const auto &in_side_data = in_probe["streams"][0]["side_data_list"];
    ASSERT_FALSE(in_side_data.is_null());
    ASSERT_EQ(in_side_data[0]["rotation"], 90);
    for (const std::string out : {"rotated_out.mp4", "rotated_out.mov"}) {
        SCOPED_TRACE(out);
        const int32_t id = start(in, out);
        ASSERT_GE(id, 0);
        const auto probe = fx::probe_done_output(id, out);
        ASSERT_FALSE(probe.is_null());
        ASSERT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(probe["streams"][0]["side_data_list"], in_side_data);
    }
}

// Protocol names and URLs are file names, never opened as anything else.
TEST_F(Output, PathsAreLocalFiles) {
    const std::string in = fx::video_audio_mp4();
    for (const std::string &url :
         std::vector<std::string>{"concat:" + in, "concat:" + in + "|" + in, "subfile,,start,0,end,0,,:" + in,
                                  "subfile:" + in, "http://127.0.0.1:9/a.mp4"}) {
        EXPECT_EQ(start(url, "from_url.mkv"), HUSHREEL_ERR_OPEN) << url;
    }
    EXPECT_FALSE(fx::exists("from_url.mkv"));

    // Names with a colon are plain files, as input and as output.
    copy_of(in, "take:2.mp4");
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"take:2.mp4", "take:2-out.mkv"},
        {in, "take:3.mp4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        const int32_t id = start(c.in, c.out);
        ASSERT_GE(id, 0);
        const auto probe = fx::probe_done_output(id, "./" + c.out);
        ASSERT_FALSE(probe.is_null());
        EXPECT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(fx::video_hash("./" + c.out), fx::video_hash(in));
    }
    EXPECT_EQ(temp_files(), 0);
}

} // namespace
