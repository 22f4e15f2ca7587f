// Every ending of a job and every answer of the probe and the plan gives
// back what it took: no descriptor and no thread stays behind. scripts/test
// also runs these under Valgrind, which fails them on any byte that leaks.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

int open_fds() {
    return fx::count_entries("/proc/self/fd", "");
}

int threads() {
    return fx::count_entries("/proc/self/task", "");
}

enum class action { wait, cancel_at_once, free_at_once };

struct job_case {
    const char *name;
    std::string (*input)();
    const char *out;
    action act;
    int32_t state; // expected final state; -1 when the job is freed unseen
    const char *error;
};

const job_case JOB_CASES[] = {
    {"done", fx::video_audio_mkv, "res_done.mkv", action::wait, HUSHREEL_STATE_DONE, ""},
    {"unknown extension", fx::video_audio_mkv, "res_out.nosuchformat", action::wait, HUSHREEL_STATE_FAILED,
     "cannot create output"},
    {"missing folder", fx::video_audio_mkv, "no_folder/res.mkv", action::wait, HUSHREEL_STATE_FAILED,
     "cannot open output file"},
    // MP4 has no place for the input's SubRip subtitle.
    {"header refused", fx::video_audio_mkv, "res_refused.mp4", action::wait, HUSHREEL_STATE_FAILED,
     "write header failed"},
    // The request is there before the first packet is read, so the job
    // always stops at it.
    {"cancel", fx::long_mkv, "res_cancel.mkv", action::cancel_at_once, HUSHREEL_STATE_CANCELLED, ""},
    {"free of a running job", fx::long_mkv, "res_free.mkv", action::free_at_once, -1, ""},
};

// Fixtures are made first: making them starts processes and opens files.
void make_fixtures() {
    fx::video_audio_mkv();
    fx::long_mkv();
    fx::video_only_mp4();
    fx::audio_only_m4a();
}

TEST(Resources, EveryJobEndingReleasesEverything) {
    make_fixtures();
    const int fds_before = open_fds();
    const int threads_before = threads();
    for (const job_case &c : JOB_CASES) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        const std::string out = fx::path(c.out);
        const fx::file_watch watch = fx::watch_files(in, out);
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        ASSERT_GE(id, 0);
        if (c.act == action::cancel_at_once) hushreel_cancel(id);
        int32_t state = -1;
        if (c.act != action::free_at_once) {
            state = fx::wait_final(id);
            EXPECT_EQ(state, c.state);
            if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(fx::parse(hushreel_result(id))["error"], c.error);
        }
        hushreel_free(id);
        fx::expect_nothing_lost(watch, state);
        std::remove(out.c_str());
    }
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(threads(), threads_before);
}

TEST(Resources, RefusedStartsAndEveryProbeAnswerReleaseEverything) {
    make_fixtures();
    const std::string out = fx::path("res_refused.mkv");
    const int fds_before = open_fds();
    EXPECT_EQ(hushreel_start(fx::path("missing.mkv").c_str(), out.c_str()), HUSHREEL_ERR_OPEN);
    EXPECT_EQ(hushreel_start(fx::video_only_mp4().c_str(), out.c_str()), HUSHREEL_ERR_NO_AUDIO);
    EXPECT_EQ(hushreel_start(fx::audio_only_m4a().c_str(), out.c_str()), HUSHREEL_ERR_NO_VIDEO);
    EXPECT_EQ(hushreel_start(nullptr, out.c_str()), HUSHREEL_ERR_ARGS);
    EXPECT_FALSE(fx::exists(out));

    EXPECT_EQ(fx::parse(hushreel_probe(fx::video_audio_mkv().c_str()))["ok"], true);
    EXPECT_EQ(fx::parse(hushreel_probe(fx::long_mkv().c_str()))["ok"], true);
    EXPECT_EQ(fx::parse(hushreel_probe(fx::path("missing.mkv").c_str()))["ok"], false);
    EXPECT_EQ(fx::parse(hushreel_probe(fx::scratch().c_str()))["ok"], false);
    EXPECT_EQ(fx::parse(hushreel_probe(""))["ok"], false);
    EXPECT_EQ(fx::parse(hushreel_probe(nullptr))["ok"], false);
    EXPECT_EQ(open_fds(), fds_before);
}

// Each form of the plan: a copy (with trials), a refused start, and the
// failures it foresees at each step of the output's set-up.
TEST(Resources, EveryPlanAnswerReleasesEverything) {
    make_fixtures();
    const std::string in = fx::video_audio_mkv();
    const int fds_before = open_fds();
    const int threads_before = threads();
    const struct {
        std::string in;
        const char *out;
        uint32_t options;
        const char *member; // what the answer holds
    } cases[] = {
        {in, "res_plan.mkv", 0, "streams"},
        {in, "res_plan.mp4", HUSHREEL_DROP_UNSTORABLE | HUSHREEL_KEEP_METADATA, "streams"},
        {in, "res_plan.mp4", 0, "refused_stream"},
        {in, "res_plan.nosuchformat", 0, "job_error"},
        {in, "no_folder/res_plan.mkv", 0, "job_error"},
        {fx::video_only_mp4(), "res_plan.mkv", 0, "code"},
        {fx::path("missing.mkv"), "res_plan.mkv", 0, "code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const nlohmann::json plan = fx::parse(hushreel_plan(c.in.c_str(), fx::path(c.out).c_str(), c.options));
        EXPECT_TRUE(plan.contains(c.member)) << plan.dump();
        EXPECT_FALSE(fx::exists(fx::path(c.out)));
    }
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(threads(), threads_before);
}

// A write that fails (EFBIG under a file-size limit) ends the job in a child
// process; the child checks its own descriptors and reports by exit status,
// and under Valgrind a leak changes that status too.
TEST(Resources, FailedWriteReleasesEverything) {
    make_fixtures();
    const std::string in = fx::video_audio_mkv();
    const std::string out = fx::path("res_full.mkv");
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(2);
        const int fds_before = open_fds();
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        const int32_t state = fx::wait_final(id);
        hushreel_free(id);
        if (state != HUSHREEL_STATE_FAILED) _exit(3);
        _exit(open_fds() == fds_before ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: not failed, 4: descriptor left, other: Valgrind found errors";
    EXPECT_FALSE(fx::exists(out));
}

} // namespace
