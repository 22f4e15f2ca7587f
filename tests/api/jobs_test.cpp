// Job slots and ids, the stream copy, cancelling, freeing and the worker's
// failures, through the public interface.
#include <gtest/gtest.h>
#include <hushreel.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

// Each test drives real jobs through the C interface and then checks status, JSON text and files
// on disk. The job slots are shared by the whole process, and several tests expect exact ids
// starting at 0, so the table must be empty when a test begins. TearDown() frees whatever a test
// still holds, also after a failed ASSERT has left the body early.
struct Jobs : ::testing::Test {
    void TearDown() override { fx::free_all(); }
};

int32_t start(const std::string &in, const std::string &out) {
    return hushreel_start(in.c_str(), out.c_str());
}

nlohmann::json progress(int32_t id) {
    return fx::parse(hushreel_progress(id));
}

nlohmann::json result(int32_t id) {
    return fx::parse(hushreel_result(id));
}

// Counts by name, so it sees a temporary file only if that file has one. The tests that expect 0
// write their output straight into the scratch folder, where a leftover would lie.
int temp_files() {
    return fx::count_entries(fx::scratch(), ".hushreel-");
}

TEST_F(Jobs, IdsAreTheLowestFreeSlots) {
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), -1);
    const std::string in = fx::video_audio_mp4();
    for (int32_t i = 0; i < 4; ++i)
        ASSERT_EQ(start(in, fx::path("ids_" + std::to_string(i) + ".mkv")), i);
    // A slot stays taken until it is freed, not just until its job ends, so this is refused
    // however fast the first four finish.
    EXPECT_EQ(start(in, fx::path("ids_busy.mkv")), HUSHREEL_ERR_BUSY);

    // Freed in descending order on purpose: a table that handed slots out in the order they were
    // freed would give 3 next, while the lowest free slot is 1.
    hushreel_free(3);
    hushreel_free(1);
    EXPECT_EQ(hushreel_status(3), -1);
    EXPECT_EQ(hushreel_status(1), -1);
    EXPECT_EQ(start(in, fx::path("ids_again_a.mkv")), 1);
    EXPECT_EQ(start(in, fx::path("ids_again_b.mkv")), 3);
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
}

TEST_F(Jobs, InvalidIdsAreRefusedOrIgnored) {
    const std::string in = fx::video_audio_mp4();
    for (int32_t i = 0; i < 4; ++i)
        ASSERT_EQ(start(in, fx::path("inv_" + std::to_string(i) + ".mkv")), i);
    for (int32_t id = 0; id < 4; ++id)
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);

    // The two nearest misses and the two extremes. An id cut down to its low two bits instead of
    // being range-checked would turn -1 into 3 and 4 into 0, and the free below would then empty a
    // real slot, which the inner loop would see as -1.
    for (const int32_t bad : {-1, 4, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(hushreel_status(bad), -1);
        hushreel_cancel(bad);
        hushreel_free(bad);
        for (int32_t id = 0; id < 4; ++id)
            EXPECT_EQ(hushreel_status(id), HUSHREEL_STATE_DONE);
    }
    // All four jobs are done, yet there is no room: none of the bad frees released a slot.
    EXPECT_EQ(start(in, fx::path("inv_busy.mkv")), HUSHREEL_ERR_BUSY);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(fx::exists(fx::path("inv_" + std::to_string(i) + ".mkv")));
}

TEST_F(Jobs, SecondFreeOfAnIdChangesNothing) {
    const std::string in = fx::video_audio_mp4();
    ASSERT_EQ(start(in, fx::path("twice_a.mkv")), 0);
    ASSERT_EQ(start(in, fx::path("twice_b.mkv")), 1);
    ASSERT_EQ(fx::wait_final(0), HUSHREEL_STATE_DONE); // freed before its end, it would leave no output
    ASSERT_EQ(fx::wait_final(1), HUSHREEL_STATE_DONE);
    // Copied into a string, so the later comparison does not depend on the library's own buffer
    // staying unchanged.
    const std::string result_1 = hushreel_result(1);
    hushreel_free(0);
    hushreel_free(0);
    EXPECT_EQ(hushreel_status(0), -1);
    EXPECT_EQ(hushreel_status(1), HUSHREEL_STATE_DONE);
    EXPECT_EQ(std::string(hushreel_result(1)), result_1);
    EXPECT_TRUE(fx::exists(fx::path("twice_a.mkv")));
    EXPECT_TRUE(fx::exists(fx::path("twice_b.mkv")));
    // After two frees slot 0 is simply free, and is handed out again while job 1 still holds its
    // own.
    EXPECT_EQ(start(in, fx::path("twice_c.mkv")), 0);
}

TEST_F(Jobs, CancelAfterDoneChangesNothing) {
    const std::string out = fx::path("done_then_cancel.mkv");
    const int32_t id = start(fx::video_audio_mkv(), out);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    const std::string before_progress = hushreel_progress(id);
    const std::string before_result = hushreel_result(id);
    // Compared only after both the cancel and the free, so it covers either one touching the
    // finished file.
    const std::string before_md5 = fx::file_md5(out);
    hushreel_cancel(id);
    EXPECT_EQ(hushreel_status(id), HUSHREEL_STATE_DONE);
    EXPECT_EQ(std::string(hushreel_progress(id)), before_progress);
    EXPECT_EQ(std::string(hushreel_result(id)), before_result);
    hushreel_free(id);
    EXPECT_EQ(fx::file_md5(out), before_md5);
    EXPECT_EQ(fx::size_of(out), fx::parse(before_result.c_str())["out_size_bytes"]);
}

TEST_F(Jobs, FreeingARunningJobWaitsAndLeavesNoOutput) {
    const std::string out = fx::path("freed_running.mkv");
    const int32_t id = start(fx::running_mkv(), out);
    ASSERT_GE(id, 0);
    // Spins until a packet has been copied, so the free lands in the middle of the copy and not
    // before it. The status test ends the loop if the job finishes first.
    while (hushreel_status(id) < HUSHREEL_STATE_DONE && progress(id)["packets"] == 0)
        std::this_thread::yield();
    // A job that is already done keeps its output when freed, so the checks below hold only for
    // one caught running.
    ASSERT_EQ(hushreel_status(id), HUSHREEL_STATE_RUNNING) << "the clip was copied before it could be caught";
    hushreel_free(id);
    EXPECT_EQ(hushreel_status(id), -1);
    EXPECT_FALSE(fx::exists(out));
    EXPECT_EQ(temp_files(), 0);
}

TEST_F(Jobs, FreeingKeepsOnlyADoneOutput) {
    const std::string done_out = fx::path("kept.mkv");
    const std::string failed_out = fx::path("failed.mp4");
    const int32_t done = start(fx::video_audio_mp4(), done_out);
    const int32_t failed = start(fx::video_audio_mkv(), failed_out); // subrip cannot go into MP4
    ASSERT_GE(done, 0);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(fx::wait_final(done), HUSHREEL_STATE_DONE);
    EXPECT_EQ(fx::wait_final(failed), HUSHREEL_STATE_FAILED);
    hushreel_free(done);
    hushreel_free(failed);
    EXPECT_TRUE(fx::exists(done_out));
    EXPECT_FALSE(fx::exists(failed_out));
}

// The output holds exactly the input's non-audio streams, in input order,
// with their packets unchanged.
TEST_F(Jobs, CopyKeepsEveryStreamButAudioInOrder) {
    // For the first case the input's streams 1 and 3 are audio, so inputs 0, 2 and 4 become
    // outputs 0, 1 and 2.
    const struct {
        const char *what;
        std::string input;
        const char *output;
        std::vector<size_t> kept; // input indices, in output order
    } cases[] = {
        {"video, audio, subtitle, audio, data", fx::mixed_mov(), "mixed_out.ts", {0, 2, 4}},
        {"video, two audio, subtitle", fx::video_audio_mkv(), "vaas_out.mkv", {0, 3}},
        {"video, audio", fx::video_audio_mp4(), "va_out.mp4", {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = fx::path(c.output);
        const int32_t id = start(c.input, out);
        ASSERT_GE(id, 0);
        const auto probe = fx::probe_done_output(id, out);
        // Stops here if there is no probe to read, since the lines below index into it.
        ASSERT_FALSE(probe.is_null());
        ASSERT_EQ(probe["streams"].size(), c.kept.size());
        for (const auto &stream : probe["streams"])
            EXPECT_NE(stream["codec_type"], "audio");
        EXPECT_EQ(probe["streams"][0]["codec_type"], "video");

        const auto in_hashes = fx::stream_hashes(c.input);
        const auto out_hashes = fx::stream_hashes(out);
        ASSERT_EQ(out_hashes.size(), c.kept.size());
        // Matching by position checks order as well as content: in the first case output 1 must
        // have the hash of input 2, so swapped streams fail even if every packet is intact.
        for (size_t i = 0; i < c.kept.size(); ++i) {
            ASSERT_LT(c.kept[i], in_hashes.size());
            EXPECT_EQ(out_hashes[i], in_hashes[c.kept[i]]) << "output stream " << i;
        }
        EXPECT_EQ(fx::video_hash(out), fx::video_hash(c.input));
    }
}

// These starts are all accepted with a valid id; the failure shows only in the job's final state
// and result. The first three fail before the output is open, the last one when the container
// refuses the subtitle stream.
TEST_F(Jobs, FailuresCarryTheirText) {
    const std::string not_a_folder = fx::write_text("plain.txt", "a file, not a folder\n");
    const struct {
        const char *what;
        std::string input;
        std::string output;
        const char *error;
    } cases[] = {
        {"unknown extension", fx::video_audio_mp4(), fx::path("out.unknownext"), "cannot create output"},
        {"missing folder", fx::video_audio_mp4(), fx::path("no/such/folder/out.mkv"), "cannot open output file"},
        {"folder is a file", fx::video_audio_mp4(), not_a_folder + "/out.mkv", "cannot open output file"},
        {"header refused", fx::video_audio_mkv(), fx::path("subrip.mp4"), "write header failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t id = start(c.input, c.output);
        ASSERT_GE(id, 0);
        EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED);
        // Parsed before the free below, while the id still names this job.
        const auto r = result(id);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
        EXPECT_FALSE(fx::exists(c.output));
        EXPECT_EQ(temp_files(), 0);
        hushreel_free(id);
        // Checked again because freeing a failed job must not bring an output into being either.
        EXPECT_FALSE(fx::exists(c.output));
    }
}

} // namespace
