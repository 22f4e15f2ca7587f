// A disk that fills while a job writes: the job fails with the step that hit
// the limit, never ends done, leaves no temporary file, and a file already at
// the output path keeps its bytes.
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

struct child_outcome {
    int32_t state = -1;
    std::string result;
    bool exited_cleanly = false;
};

// Runs one job in a child process whose files may not grow beyond
// `size_limit` bytes; a write past it fails with EFBIG instead of raising
// SIGXFSZ. Reports the final state and result text.
child_outcome run_job_with_size_limit(const std::string &in, const std::string &out, rlim_t size_limit) {
    child_outcome outcome;
    int channel[2];
    if (pipe(channel) != 0) return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        const rlimit limit{size_limit, size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(2);
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        const int32_t state = id < 0 ? id : fx::wait_final(id);
        const std::string report = std::to_string(state) + "\n" + (id < 0 ? "" : hushreel_result(id));
        hushreel_free(id);
        const ssize_t n = write(channel[1], report.data(), report.size());
        _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    close(channel[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(channel[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const size_t newline = report.find('\n');
    if (newline == std::string::npos) return outcome;
    outcome.state = std::stoi(report.substr(0, newline));
    outcome.result = report.substr(newline + 1);
    return outcome;
}

std::string medium_mkv() {
    return fx::make("medium.mkv", "-stream_loop 30 -i " + fx::quote(fx::video_audio_mkv()) + " -map 0 -c copy");
}

struct full_disk_case {
    const char *name;
    std::string (*input)();
    const char *out;
    rlim_t (*limit)(int64_t full_size); // from the size of the complete output
    const char *error;                  // the step that meets the limit; null: any write step
};

// Packets reach the disk as they are written; MP4 writes its index (moov)
// last, in the trailer, so a limit just below the complete size meets it
// there.
const full_disk_case FULL_DISK_CASES[] = {
    {"matroska, half the size", fx::video_audio_mkv, "disk_half.mkv", [](int64_t full) { return rlim_t(full / 2); },
     nullptr},
    {"matroska, 16 KiB", fx::video_audio_mkv, "disk_16k.mkv", [](int64_t) { return rlim_t(16 * 1024); }, nullptr},
    {"matroska, past the first writes", medium_mkv, "disk_large.mkv", [](int64_t) { return rlim_t(256 * 1024); },
     "write frame failed"},
    {"mp4, all but the index", fx::video_audio_mp4, "disk_index.mp4", [](int64_t full) { return rlim_t(full - 64); },
     "write trailer failed"},
};

TEST(FullDisk, JobFailsAndKeepsTheExistingOutput) {
    for (const full_disk_case &c : FULL_DISK_CASES) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        const std::string out = fx::path(c.out);
        // Without the limit the output would be larger than the limit.
        const child_outcome unlimited = run_job_with_size_limit(in, out, RLIM_INFINITY);
        ASSERT_EQ(unlimited.state, HUSHREEL_STATE_DONE);
        const rlim_t limit = c.limit(fx::size_of(out));
        ASSERT_GT(fx::size_of(out), static_cast<int64_t>(limit));

        fx::write_text(c.out, "an older file that must survive a failed job\n");
        const fx::file_watch watch = fx::watch_files(in, out);
        const child_outcome limited = run_job_with_size_limit(in, out, limit);
        EXPECT_TRUE(limited.exited_cleanly);
        EXPECT_EQ(limited.state, HUSHREEL_STATE_FAILED) << limited.result;
        const auto result = nlohmann::json::parse(limited.result, nullptr, false);
        ASSERT_FALSE(result.is_discarded()) << limited.result;
        const std::string error = result.value("error", "");
        if (c.error) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_TRUE(error == "write frame failed" || error == "write trailer failed" ||
                        error == "cannot close output")
                << error;
        }
        fx::expect_nothing_lost(watch, limited.state);
    }
}

} // namespace
