// A system call on the output's path that fails once fails the job with the
// step it broke and the system's words, and leaves the file it would have
// replaced as it was: the fault shim, preloaded into a job runner, makes one
// call of one function fail.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "nothing_lost.h"

namespace {

struct fault_case {
    const char *name;
    const char *out_name;
    std::vector<std::string> faults; // the shim's settings
    const char *error;               // the result's error, or "" for a done job
    const char *reason;
};

const std::string WORKER = "HUSHREEL_TEST_FAIL_OFF_MAIN=1";
const std::string WRITTEN = "HUSHREEL_TEST_FAIL_WRITTEN=1";

const fault_case FAULT_CASES[] = {
    // The MP4 muxer goes back to the media data's header and writes its
    // index after that seek, whatever it returned.
    {"seek back in the trailer",
     "out.mp4",
     {"HUSHREEL_TEST_FAIL_CALL=lseek", "HUSHREEL_TEST_FAIL_ERRNO=ESPIPE", WORKER, WRITTEN},
     "write trailer failed",
     "Illegal seek"},
    // The file it replaces can no longer be looked at: it is not missing,
    // and the new file must not take a new file's mode in its place.
    {"look at the replaced file",
     "out.mkv",
     {"HUSHREEL_TEST_FAIL_CALL=fstatat", "HUSHREEL_TEST_FAIL_NAME=out.mkv", WORKER},
     "cannot open output file",
     "Input/output error"},
    // A close that reports a failed write-back, without HUSHREEL_DURABLE.
    {"close of the finished file",
     "out.mkv",
     {"HUSHREEL_TEST_FAIL_CALL=close", WORKER, WRITTEN},
     "cannot close output",
     "Input/output error"},
};

TEST(OutputFaults, AFailedCallFailsItsStepAndReplacesNothing) {
    const std::string in = fx::video_audio_mp4();
    int row = 0;
    for (const fault_case &c : FAULT_CASES) {
        SCOPED_TRACE(c.name);
        const std::string folder = fx::path("fault_" + std::to_string(row++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string out = folder + "/" + c.out_name;
        fx::write_file(out, "the user's own file, not to be lost\n");
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        const fx::file_watch watch = fx::watch_files(in, out);

        const std::string printed =
            fx::run_with_shim({HUSHREEL_TEST_JOB_RUNNER, "finish", in, out}, c.faults, HUSHREEL_TEST_IO_FAULT_SHIM);
        const nlohmann::json result = nlohmann::json::parse(printed, nullptr, false);
        ASSERT_TRUE(result.contains("state")) << printed;
        EXPECT_EQ(result["state"], HUSHREEL_STATE_FAILED) << printed;
        EXPECT_EQ(result.value("error", ""), c.error) << printed;
        EXPECT_EQ(result.value("reason", ""), c.reason) << printed;
        fx::expect_nothing_lost(watch, result.value("state", -1));
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// The start's own look at the file it would replace fails: the start
// refuses it, and the plan says why.
TEST(OutputFaults, AReplacedFileThatCannotBeLookedAtIsRefused) {
    const std::string in = fx::video_audio_mp4();
    const std::string out = fx::path("unseen.mkv");
    fx::write_file(out, "the user's own file, not to be lost\n");
    const fx::file_watch watch = fx::watch_files(in, out);
    const std::vector<std::string> fault = {"HUSHREEL_TEST_FAIL_CALL=fstatat", "HUSHREEL_TEST_FAIL_NAME=unseen.mkv"};
    for (const char *call : {"plan", "finish"}) {
        SCOPED_TRACE(call);
        const std::string printed =
            fx::run_with_shim({HUSHREEL_TEST_JOB_RUNNER, call, in, out}, fault, HUSHREEL_TEST_IO_FAULT_SHIM);
        const nlohmann::json reply = nlohmann::json::parse(printed, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << printed;
        EXPECT_EQ(reply.value(std::string(call) == "plan" ? "code" : "start", 0), HUSHREEL_ERR_ARGS) << printed;
        if (std::string(call) == "plan") EXPECT_EQ(reply.value("reason", ""), "Input/output error") << printed;
    }
    fx::expect_nothing_lost(watch, HUSHREEL_ERR_ARGS);
}

} // namespace
