// What a job leaves on disk, for every way it can end over every kind of
// file at the output path: the input keeps its bytes; a file at the output
// path is replaced only by a done job, keeping its permission bits, owner
// and group; a symlink stays a link and its target is replaced; nothing is
// left in either folder, not even by a process killed mid-job. Jobs that
// need a fault (a read error, a file system without O_TMPFILE) or a kill run
// in a child process with a preloaded shim.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

enum class before { missing, file, symlink, dangling_link, hard_link };
// In this process (done, durable) or in a child process (the rest).
enum class ending { done, durable, child_done, read_error, killed };

struct disk_case {
    const char *name;
    std::string (*input)();
    before at_output;
    mode_t mode; // of the file there before
    ending how;
    bool no_tmpfile; // the child's file system has no O_TMPFILE
    int32_t state;   // -1: killed before it ended
    const char *error;
};

const disk_case DISK_CASES[] = {
    {"new output", fx::video_audio_mkv, before::missing, 0, ending::done, false, HUSHREEL_STATE_DONE, ""},
    {"new output, durable", fx::video_audio_mkv, before::missing, 0, ending::durable, false, HUSHREEL_STATE_DONE, ""},
    {"private file replaced", fx::video_audio_mkv, before::file, 0600, ending::done, false, HUSHREEL_STATE_DONE, ""},
    {"group-readable file replaced, durable", fx::video_audio_mkv, before::file, 0640, ending::durable, false,
     HUSHREEL_STATE_DONE, ""},
    {"symlink to a file in another folder", fx::video_audio_mkv, before::symlink, 0600, ending::done, false,
     HUSHREEL_STATE_DONE, ""},
    {"dangling symlink", fx::video_audio_mkv, before::dangling_link, 0, ending::done, false, HUSHREEL_STATE_DONE, ""},
    {"file with a second hard link", fx::video_audio_mkv, before::hard_link, 0644, ending::done, false,
     HUSHREEL_STATE_DONE, ""},
    {"read error halfway", fx::long_mkv, before::file, 0600, ending::read_error, false, HUSHREEL_STATE_FAILED,
     "read failed"},
    {"killed mid-job", fx::running_mkv, before::file, 0600, ending::killed, false, -1, ""},
    {"killed mid-job through a symlink", fx::running_mkv, before::symlink, 0640, ending::killed, false, -1, ""},
    {"no O_TMPFILE: private file replaced", fx::video_audio_mkv, before::file, 0600, ending::child_done, true,
     HUSHREEL_STATE_DONE, ""},
    {"no O_TMPFILE: read error halfway", fx::long_mkv, before::symlink, 0600, ending::read_error, true,
     HUSHREEL_STATE_FAILED, "read failed"},
    // Without unnamed files a killed process leaves its named temporary file.
    {"no O_TMPFILE: killed mid-job", fx::running_mkv, before::file, 0600, ending::killed, true, -1, ""},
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

struct child_job {
    std::string output; // what the job runner printed
    bool killed;        // killed by SIGKILL while its job was running
};

// Runs the job in a child process (the job runner) with the fault shim
// preloaded and the given faults set. With hold, kills the child with
// SIGKILL once its job has copied a packet.
child_job run_child(const std::string &in, const std::string &out, const std::vector<std::string> &faults, bool hold) {
    std::vector<std::string> env = fx::shim_environment(faults, HUSHREEL_TEST_IO_FAULT_SHIM);
    const std::vector<char *> envp = fx::exec_list(env);
    const char *runner = HUSHREEL_TEST_JOB_RUNNER;
    const char *argv[] = {runner, hold ? "hold" : "finish", in.c_str(), out.c_str(), nullptr};

    child_job job{"", false};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return job;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execve(runner, const_cast<char *const *>(argv), envp.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while (pid > 0 && (!hold || job.output.find('\n') == std::string::npos) &&
           (n = read(fds[0], buffer, sizeof buffer)) > 0)
        job.output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0) return job;
    if (hold) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    job.killed = hold && job.output == "running\n" && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return job;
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
        if (c.how == ending::killed && !c.no_tmpfile && !tmpfile_supported(folder)) {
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
        if (c.how == ending::done || c.how == ending::durable) {
            const int32_t id =
                hushreel_start_with(in.c_str(), out.c_str(), c.how == ending::durable ? HUSHREEL_DURABLE : 0);
            ASSERT_GE(id, 0);
            state = fx::wait_final(id);
            if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(fx::parse(hushreel_result(id))["error"], c.error);
            hushreel_free(id);
        } else {
            std::vector<std::string> faults;
            if (c.no_tmpfile) faults.emplace_back("HUSHREEL_TEST_NO_TMPFILE=1");
            if (c.how == ending::read_error) {
                faults.push_back("HUSHREEL_TEST_EIO_PATH=" + in);
                faults.push_back("HUSHREEL_TEST_EIO_AFTER=" + std::to_string(fx::size_of(in) / 2));
            }
            const child_job job = run_child(in, out, faults, c.how == ending::killed);
            if (c.how == ending::killed) {
                ASSERT_TRUE(job.killed) << job.output;
            } else {
                const nlohmann::json result = nlohmann::json::parse(job.output, nullptr, false);
                ASSERT_TRUE(result.contains("state")) << job.output;
                state = result["state"];
                if (state == HUSHREEL_STATE_FAILED) EXPECT_EQ(result["error"], c.error);
            }
        }
        if (c.how == ending::killed && c.no_tmpfile) {
            const std::string left_in = fx::folder_of(replaced);
            EXPECT_EQ(fx::count_entries(left_in, ".hushreel-"), 1) << "the named temporary file of a killed job";
            fx::run("rm -f " + fx::quote(left_in) + "/.hushreel-*.tmp");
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

// A job writing through a symlink writes its target, so the target is that
// job's output for the job table too, whether it exists yet or not.
TEST(NothingLost, ALinkAndItsTargetAreOneOutput) {
    const std::string in = fx::video_audio_mkv();
    const std::string folder = fx::path("one_output");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string link = folder + "/link.mkv";
    const std::string target = folder + "/target.mkv";
    ASSERT_EQ(symlink("target.mkv", link.c_str()), 0);
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists);
        if (target_exists) fx::write_file(target, OLD_CONTENT);
        for (const auto &[first, second] : {std::pair{link, target}, std::pair{target, link}}) {
            const int32_t id = hushreel_start(in.c_str(), first.c_str());
            ASSERT_GE(id, 0);
            EXPECT_EQ(hushreel_start(in.c_str(), second.c_str()), HUSHREEL_ERR_ARGS) << first << " then " << second;
            EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
            hushreel_free(id);
            std::remove(target.c_str());
        }
    }
    char text[PATH_MAX] = {};
    ASSERT_GT(readlink(link.c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "target.mkv");

    // The same by bare names from the link's folder, the link dangling: its
    // target is read from that folder, not taken as ".target.mkv".
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const int32_t id = hushreel_start(in.c_str(), "link.mkv");
    EXPECT_GE(id, 0);
    EXPECT_EQ(hushreel_start(in.c_str(), "target.mkv"), HUSHREEL_ERR_ARGS);
    if (id >= 0) EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    hushreel_free(id);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(fx::video_hash(target), fx::video_hash(in));
}

} // namespace
