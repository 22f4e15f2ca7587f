// What a job leaves on disk, for every way it can end over every kind of
// file at the output path: the input keeps its bytes; a file at the output
// path is replaced only by a done job, keeping its permission bits, owner
// and group; a symlink stays a link and its target is replaced; nothing is
// left in either folder, not even by a process killed mid-job.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

enum class before { missing, file, symlink, dangling_link, hard_link };
enum class ending { plain, durable, read_error, killed };

struct disk_case {
    const char *name;
    std::string (*input)();
    before at_output;
    mode_t mode; // of the file there before
    ending how;
    int32_t state; // -1: killed before it ended
    const char *error;
};

const disk_case DISK_CASES[] = {
    {"new output", fx::video_audio_mkv, before::missing, 0, ending::plain, HUSHREEL_STATE_DONE, ""},
    {"new output, durable", fx::video_audio_mkv, before::missing, 0, ending::durable, HUSHREEL_STATE_DONE, ""},
    {"private file replaced", fx::video_audio_mkv, before::file, 0600, ending::plain, HUSHREEL_STATE_DONE, ""},
    {"group-readable file replaced, durable", fx::video_audio_mkv, before::file, 0640, ending::durable,
     HUSHREEL_STATE_DONE, ""},
    {"symlink to a file in another folder", fx::video_audio_mkv, before::symlink, 0600, ending::plain,
     HUSHREEL_STATE_DONE, ""},
    {"dangling symlink", fx::video_audio_mkv, before::dangling_link, 0, ending::plain, HUSHREEL_STATE_DONE, ""},
    {"file with a second hard link", fx::video_audio_mkv, before::hard_link, 0644, ending::plain, HUSHREEL_STATE_DONE,
     ""},
    {"read error halfway", fx::long_mkv, before::file, 0600, ending::read_error, HUSHREEL_STATE_FAILED, "read failed"},
    {"killed mid-job", fx::running_mkv, before::file, 0600, ending::killed, -1, ""},
    {"killed mid-job through a symlink", fx::running_mkv, before::symlink, 0640, ending::killed, -1, ""},
};

constexpr uid_t OTHER_UID = 4321;
constexpr gid_t OTHER_GID = 4322;
const char OLD_CONTENT[] = "the user's own file, not to be lost\n";

std::set<std::string> listing(const std::string &folder) {
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

bool tmpfile_supported(const std::string &folder) {
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The file an earlier job would have left: old content, the given mode, and
// another owner where the test may set one.
void write_old_file(const std::string &file, mode_t mode) {
    fx::write_file(file, OLD_CONTENT);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    if (geteuid() == 0) ASSERT_EQ(chown(file.c_str(), OTHER_UID, OTHER_GID), 0);
}

// Runs the job in a process of its own whose reads of the input fail with
// EIO halfway through; returns its result report.
nlohmann::json run_with_read_error(const std::string &in, const std::string &out) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string command =
        "HUSHREEL_TEST_EIO_PATH=" + fx::quote(in) + " HUSHREEL_TEST_EIO_AFTER=" + std::to_string(fx::size_of(in) / 2) +
        " LD_PRELOAD=" + fx::quote(HUSHREEL_TEST_READ_ERROR_SHIM) +
        " ASAN_OPTIONS=" + fx::quote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") + " " +
        fx::quote(HUSHREEL_TEST_JOB_RUNNER) + " finish " + fx::quote(in) + " " + fx::quote(out);
    const std::string text = fx::run(command);
    return nlohmann::json::parse(text, nullptr, false);
}

// Runs the job in a child process and kills it with SIGKILL once the job has
// copied a packet. True when it was killed mid-job.
bool kill_mid_job(const std::string &in, const std::string &out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const char *runner = HUSHREEL_TEST_JOB_RUNNER;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl(runner, runner, "hold", in.c_str(), out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char line[32] = {};
    const ssize_t n = pid > 0 ? read(fds[0], line, sizeof line - 1) : -1;
    close(fds[0]);
    if (pid < 0) return false;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 && std::strncmp(line, "running\n", 8) == 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(NothingLost, WhatEachEndingLeavesOnDisk) {
    const mode_t umask_now = umask(022);
    umask(umask_now);
    int row = 0;
    for (const disk_case &c : DISK_CASES) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        const std::string folder = fx::path("lost_" + std::to_string(row));
        const std::string target_folder = folder + "_target";
        ++row;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(target_folder.c_str(), 0755), 0);
        if (c.how == ending::killed && !tmpfile_supported(folder)) {
            std::printf("%s: no O_TMPFILE here; a killed job leaves its temporary file\n", c.name);
            continue;
        }
        const std::string out = folder + "/out.mkv";
        const bool through_link = c.at_output == before::symlink || c.at_output == before::dangling_link;
        const std::string link_text = "../" + target_folder.substr(target_folder.rfind('/') + 1) + "/t.mkv";
        const std::string replaced = through_link ? target_folder + "/t.mkv" : out;
        if (c.at_output != before::missing && c.at_output != before::dangling_link) write_old_file(replaced, c.mode);
        if (through_link) ASSERT_EQ(symlink(link_text.c_str(), out.c_str()), 0);
        if (c.at_output == before::hard_link) ASSERT_EQ(link(out.c_str(), (folder + "/other.mkv").c_str()), 0);
        const bool existed = fx::exists(replaced);
        const fx::file_watch watch = fx::watch_files(in, replaced);

        int32_t state = -1;
        if (c.how == ending::plain || c.how == ending::durable) {
            const int32_t id =
                hushreel_start_with(in.c_str(), out.c_str(), c.how == ending::durable ? HUSHREEL_DURABLE : 0);
            ASSERT_GE(id, 0);
            state = fx::wait_final(id);
            if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(fx::parse(hushreel_result(id))["error"], c.error);
            hushreel_free(id);
        } else if (c.how == ending::read_error) {
            const nlohmann::json result = run_with_read_error(in, out);
            ASSERT_TRUE(result.contains("state")) << result;
            state = result["state"];
            if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(result["error"], c.error);
        } else {
            ASSERT_TRUE(kill_mid_job(in, out));
        }
        EXPECT_EQ(state, c.state);
        fx::expect_nothing_lost(watch, state);

        // No leftover in either folder, and every name where it was.
        std::set<std::string> names = {"out.mkv"};
        if (c.at_output == before::hard_link) names.insert("other.mkv");
        EXPECT_EQ(listing(folder), names);
        const bool target_there = through_link && (existed || state == HUSHREEL_STATE_DONE);
        EXPECT_EQ(listing(target_folder), target_there ? std::set<std::string>{"t.mkv"} : std::set<std::string>{});
        if (through_link) {
            char text[PATH_MAX] = {};
            ASSERT_GT(readlink(out.c_str(), text, sizeof text - 1), 0) << "the link is gone";
            EXPECT_EQ(text, link_text);
        }
        if (c.at_output == before::hard_link) EXPECT_EQ(fx::read_file(folder + "/other.mkv"), OLD_CONTENT);
        if (state != HUSHREEL_STATE_DONE) continue;

        EXPECT_EQ(fx::video_hash(replaced), fx::video_hash(in));
        struct stat st {};
        ASSERT_EQ(lstat(replaced.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, existed ? c.mode : 0666 & ~umask_now);
        if (existed && geteuid() == 0) {
            EXPECT_EQ(st.st_uid, OTHER_UID);
            EXPECT_EQ(st.st_gid, OTHER_GID);
        }
    }
}

} // namespace
