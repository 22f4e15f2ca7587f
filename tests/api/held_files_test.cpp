// A job holds the files its start checked, says why it failed, never shows
// its output to someone the final mode keeps out, and replaces only what its
// caller may write. Jobs run in a child process (the job runner) with the
// fault shim preloaded, which holds the worker at a gate file while the test
// acts; the unprivileged cases run that process as nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr uid_t OTHER_USER = 4321;

struct runner_call {
    std::vector<std::string> args;         // after "job_runner"
    std::vector<std::string> env;          // the shim's settings
    std::string cwd;                       // the runner's working directory; empty: the test's
    std::string as_nobody_from;            // through setpriv, as an unprivileged user, with the programs
                                           // staged in this folder (see stage_for_nobody); empty: as the test
    std::function<void(pid_t)> while_held; // with a gate: runs while the worker is held
};

std::string file_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// Copies the job runner, the shim and the library into folder, where an
// unprivileged user can run them: the build tree may sit in a private
// folder (a clone in a fresh temporary folder is 0700).
void stage_for_nobody(const std::string &folder) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const char *file : {HUSHREEL_TEST_JOB_RUNNER, HUSHREEL_TEST_IO_FAULT_SHIM, HUSHREEL_TEST_LIBRARY}) {
        const std::string copy = folder + "/" + file_name(file);
        fx::write_file(copy, fx::read_file(file));
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
}

// Runs the job runner and returns what it printed after its "started" line.
std::string run_runner(const runner_call &call) {
    std::vector<std::string> settings = call.env;
    const std::string gate = fx::path("gate_" + std::to_string(getpid()));
    if (call.while_held) {
        fx::write_file(gate, "");
        settings.push_back("HUSHREEL_TEST_HOLD_GATE=" + gate);
    }
    const std::string &staged = call.as_nobody_from;
    const std::string shim =
        staged.empty() ? HUSHREEL_TEST_IO_FAULT_SHIM : staged + "/" + file_name(HUSHREEL_TEST_IO_FAULT_SHIM);
    if (!staged.empty()) settings.push_back("LD_LIBRARY_PATH=" + staged);
    std::vector<std::string> env = fx::shim_environment(settings, shim);
    const std::vector<char *> envp = fx::exec_list(env);
    std::vector<std::string> argv_text;
    if (!staged.empty()) {
        argv_text = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        argv_text.push_back(staged + "/" + file_name(HUSHREEL_TEST_JOB_RUNNER));
    } else {
        argv_text.emplace_back(HUSHREEL_TEST_JOB_RUNNER);
    }
    argv_text.insert(argv_text.end(), call.args.begin(), call.args.end());
    const std::vector<char *> argv = fx::exec_list(argv_text);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    const std::string started = "started\n";
    while (pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(n));
        if (call.while_held && output.rfind(started, 0) == 0) {
            call.while_held(pid);
            std::remove(gate.c_str());
            output.erase(0, started.size());
        }
    }
    close(fds[0]);
    std::remove(gate.c_str());
    if (pid > 0) waitpid(pid, nullptr, 0);
    return output;
}

nlohmann::json parsed(const std::string &text) {
    return nlohmann::json::parse(text, nullptr, false);
}

std::string fresh_folder(const std::string &name, mode_t mode = 0755) {
    const std::string folder = fx::path(name);
    EXPECT_EQ(mkdir(folder.c_str(), mode), 0) << folder;
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    return folder;
}

std::string other_video() {
    return fx::make("other_va.mkv", "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -f lavfi -i "
                                    "sine=duration=1 -c:v mpeg4 -c:a aac -shortest");
}

mode_t mode_of(const std::string &file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file the job writes while it is not yet named: a ".hushreel-" file in
// the folder, or an unnamed one that the runner holds open.
std::string temporary_output(pid_t pid, const std::string &folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (DIR *dir = opendir(folder.c_str())) {
            while (const dirent *e = readdir(dir))
                if (std::strncmp(e->d_name, ".hushreel-", 10) == 0) {
                    const std::string found = folder + "/" + e->d_name;
                    closedir(dir);
                    return found;
                }
            closedir(dir);
        }
        // The runner is setpriv's exec: the same pid.
        const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR *dir = opendir(fd_folder.c_str())) {
            while (const dirent *e = readdir(dir)) {
                const std::string link = fd_folder + "/" + e->d_name;
                char target[4096];
                const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string text(target, static_cast<size_t>(n));
                if (text.rfind(folder + "/#", 0) == 0) {
                    closedir(dir);
                    return link;
                }
            }
            closedir(dir);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

// The worker runs only after the runner has changed its working directory,
// and after the test has renamed another file over the input or deleted it:
// it copies the file that the start checked, into the folder the start saw.
TEST(HeldFiles, TheJobCopiesWhatItsStartChecked) {
    const std::string original = fx::video_audio_mp4();
    const std::string wanted = fx::video_hash_only(original);
    struct {
        const char *name;
        std::function<void(const std::string &in)> act; // while the worker is held
        bool chdir_away;
    } const cases[] = {
        {"working directory changed", [](const std::string &) {}, true},
        {"input renamed over",
         [](const std::string &in) { ASSERT_EQ(std::rename(fx::path("swap.mkv").c_str(), in.c_str()), 0); }, false},
        {"input deleted", [](const std::string &in) { ASSERT_EQ(std::remove(in.c_str()), 0); }, false},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = fresh_folder("held_a" + std::to_string(row));
        const std::string b = fresh_folder("held_b" + std::to_string(row++));
        fx::write_file(a + "/in.mp4", fx::read_file(original));
        fx::write_file(b + "/in.mp4", fx::read_file(other_video()));
        fx::write_file(fx::path("swap.mkv"), fx::read_file(other_video()));
        runner_call call;
        call.args = {"finish", "in.mp4", "out.mkv"};
        if (c.chdir_away) call.args.insert(call.args.end(), {"--chdir", b});
        call.cwd = a;
        call.while_held = [&](pid_t) { c.act(a + "/in.mp4"); };
        const auto result = parsed(run_runner(call));
        ASSERT_EQ(result.value("state", -1), HUSHREEL_STATE_DONE) << result;
        EXPECT_EQ(result["out_path"], "out.mkv");
        EXPECT_EQ(result["in_size_bytes"], fx::size_of(original));
        EXPECT_EQ(fx::video_hash_only(a + "/out.mkv"), wanted);
        EXPECT_FALSE(fx::exists(b + "/out.mkv"));
        EXPECT_EQ(fx::count_entries(a, ".hushreel-") + fx::count_entries(b, ".hushreel-"), 0);
    }
}

// A cancel request made before the worker's first read is seen after it:
// the job ends cancelled with nothing written and nothing left, a remux and
// a copy by boxes alike.
TEST(HeldFiles, CancelBeforeTheFirstReadLeavesNothing) {
    const std::pair<std::string, std::string> jobs[] = {{fx::small_mkv(), "0"}, {fx::video_audio_mp4(), "1"}};
    for (const auto &[in, options] : jobs) {
        const std::string folder = fresh_folder("held_cancel_" + options);
        const std::string out = folder + "/out" + in.substr(in.rfind('.'));
        runner_call call;
        call.args = {"finish", in, out, "--options", options, "--cancel"};
        call.while_held = [](pid_t) {};
        const auto result = parsed(run_runner(call));
        EXPECT_EQ(result.value("state", -1), HUSHREEL_STATE_CANCELLED) << result;
        EXPECT_EQ(result["packets_written"], 0);
        EXPECT_EQ(result["out_size_bytes"], 0);
        EXPECT_FALSE(fx::exists(out));
        EXPECT_EQ(fx::count_entries(folder, ".hushreel-"), 0);
    }
}

// A copy by boxes whose input fails to read halfway through fails with the
// system's reason, and leaves nothing.
TEST(HeldFiles, ReadErrorInACopyByBoxesLeavesNothing) {
    const std::string in = fx::video_audio_mp4();
    const std::string folder = fresh_folder("held_box_read");
    runner_call call;
    call.env = {"HUSHREEL_TEST_EIO_PATH=" + in, "HUSHREEL_TEST_EIO_AFTER=" + std::to_string(fx::size_of(in) / 2)};
    call.args = {"finish", in, folder + "/out.mp4", "--options", "1"};
    const auto result = parsed(run_runner(call));
    EXPECT_EQ(result.value("state", -1), HUSHREEL_STATE_FAILED) << result;
    EXPECT_EQ(result["error"], "read failed");
    EXPECT_EQ(result["reason"], "Input/output error");
    EXPECT_FALSE(fx::exists(folder + "/out.mp4"));
    EXPECT_EQ(fx::count_entries(folder, ".hushreel-"), 0);
}

// A failed flush names its step and the system's reason; a failed flush of
// the folder leaves the new output in place and says so.
TEST(HeldFiles, FailedFlushesSayWhatHappened) {
    const std::string in = fx::video_audio_mkv();
    struct {
        const char *fault;
        const char *error;
        bool output_left;
    } const cases[] = {
        {"file", "cannot flush output", false},
        {"folder", "output in place, folder not flushed", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string folder = fresh_folder(std::string("held_fsync_") + c.fault);
        const std::string out = folder + "/out.mkv";
        fx::write_file(out, "the older file\n");
        runner_call call;
        call.args = {"finish", in, out, "--options", std::to_string(HUSHREEL_DURABLE)};
        call.env = {std::string("HUSHREEL_TEST_FSYNC_FAIL=") + c.fault};
        const auto result = parsed(run_runner(call));
        EXPECT_EQ(result.value("state", -1), HUSHREEL_STATE_FAILED) << result;
        EXPECT_EQ(result["error"], c.error);
        EXPECT_EQ(result["reason"], "Input/output error");
        EXPECT_EQ(result.contains("output_left"), c.output_left) << result;
        if (c.output_left) {
            EXPECT_EQ(result["output_left"], true);
            EXPECT_EQ(fx::ffprobe(out)["streams"].size(), 2u); // video and subtitle: the new output
        } else {
            EXPECT_EQ(fx::read_file(out), "the older file\n");
        }
        EXPECT_EQ(fx::count_entries(folder, ".hushreel-"), 0);
    }
}

// A full file system: the job fails with the system's words for it, and
// the file already at the output path keeps its bytes.
TEST(HeldFiles, FullFileSystemGivesTheReason) {
    const std::string folder = fresh_folder("held_tmpfs");
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string out = folder + "/out.mkv";
    fx::write_file(out, "the older file\n");
    const std::string in =
        fx::make("held_large.mkv", "-stream_loop 30 -i " + fx::quote(fx::video_audio_mkv()) + " -map 0 -c copy");
    const int32_t id = hushreel_start(in.c_str(), out.c_str());
    ASSERT_GE(id, 0);
    EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED);
    const auto result = fx::parse(hushreel_result(id));
    hushreel_free(id);
    EXPECT_EQ(result["reason"], "No space left on device") << result;
    EXPECT_EQ(fx::read_file(out), "the older file\n");
    EXPECT_EQ(fx::count_entries(folder, ".hushreel-"), 0);
    EXPECT_EQ(umount(folder.c_str()), 0);
}

// Gives folder a default ACL with these permissions for its owner, its
// group (and mask) and others, in the kernel's stored form.
bool set_default_acl(const std::string &folder, uint16_t owner, uint16_t group, uint16_t other) {
    struct entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    const entry entries[] = {
        {0x01, owner, UINT32_MAX}, {0x04, group, UINT32_MAX}, {0x10, group, UINT32_MAX}, {0x20, other, UINT32_MAX}};
    unsigned char acl[sizeof version + sizeof entries];
    std::memcpy(acl, &version, sizeof version);
    std::memcpy(acl + sizeof version, entries, sizeof entries);
    return setxattr(folder.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;
}

// While the job writes, its output is readable by its owner alone, unnamed
// or named; once done it has the mode the caller would expect.
TEST(HeldFiles, OutputIsPrivateUntilItIsNamed) {
    const std::string in = fx::running_mkv();
    struct {
        const char *name;
        bool no_tmpfile;
        mode_t replaced;  // 0: a new file
        bool default_acl; // the folder has one: open(2) ignores the umask
        mode_t final_mode;
    } const cases[] = {
        {"unnamed, new file", false, 0, false, 0644},
        {"named, new file", true, 0, false, 0644},
        {"unnamed, replacing 0640", false, 0640, false, 0640},
        {"named, replacing 0664", true, 0664, false, 0664},
        {"named, new file in a folder with a default ACL", true, 0, true, 0640},
    };
    const mode_t old_umask = umask(022);
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = fresh_folder("held_mode" + std::to_string(row++));
        if (c.default_acl && !set_default_acl(folder, 6, 4, 0)) {
            std::printf("%s: no ACLs on this file system\n", c.name);
            continue;
        }
        const std::string out = folder + "/out.mkv";
        if (c.replaced) {
            fx::write_file(out, "old");
            ASSERT_EQ(chmod(out.c_str(), c.replaced), 0);
        }
        runner_call call;
        call.args = {"finish", in, out};
        call.env = {"HUSHREEL_TEST_HOLD_AFTER=262144"};
        if (c.no_tmpfile) call.env.emplace_back("HUSHREEL_TEST_NO_TMPFILE=1");
        mode_t while_running = 0;
        call.while_held = [&](pid_t pid) {
            const std::string temporary = temporary_output(pid, folder);
            ASSERT_FALSE(temporary.empty());
            while_running = mode_of(temporary);
        };
        const auto result = parsed(run_runner(call));
        ASSERT_EQ(result.value("state", -1), HUSHREEL_STATE_DONE) << result;
        EXPECT_EQ(while_running, 0600u);
        EXPECT_EQ(mode_of(out), c.final_mode);
    }
    umask(old_umask);
}

// Inputs that cannot be opened twice or that could hold a job's reads
// forever are refused at once, before libavformat sees them.
TEST(BadInput, FifoSocketAndDeviceInputsAreRefused) {
    const std::string fifo = fx::path("refused.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socket_path = fx::path("refused.sock");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    const std::string out = fx::path("refused_out.mkv");
    for (const std::string &in : {fifo, socket_path, std::string("/dev/zero"), fx::scratch()}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(hushreel_start(in.c_str(), out.c_str()), HUSHREEL_ERR_OPEN);
        EXPECT_FALSE(fx::exists(out));
    }
    close(sock);
}

// As an unprivileged user in folders it may write: an output it could not
// open for writing, and a link in a sticky shared folder that belongs to
// someone else, are refused; its own link there is followed.
TEST(HeldFiles, ReplacesOnlyWhatTheCallerMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's files";
    char base_template[] = "/tmp/hushreel-user-XXXXXX";
    ASSERT_NE(mkdtemp(base_template), nullptr);
    const std::string base = base_template;
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string in = base + "/in.mkv";
    fx::write_file(in, fx::read_file(fx::small_mkv()));
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    const std::string own = base + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), NOBODY, NOBODY), 0);
    const std::string shared = base + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

    const std::string read_only = own + "/root_0444.mkv";
    fx::write_file(read_only, "root's file\n");
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    const std::string target = own + "/target.mkv";
    fx::write_file(target, "nobody's file\n");
    ASSERT_EQ(chown(target.c_str(), NOBODY, NOBODY), 0);
    const std::string foreign_link = shared + "/foreign.mkv";
    // Neither the caller's nor the folder owner's (root's): the kernel's rule
    // would not follow it.
    ASSERT_EQ(symlink(target.c_str(), foreign_link.c_str()), 0);
    ASSERT_EQ(lchown(foreign_link.c_str(), OTHER_USER, OTHER_USER), 0);
    const std::string own_link = shared + "/own.mkv";
    ASSERT_EQ(symlink(target.c_str(), own_link.c_str()), 0);
    ASSERT_EQ(lchown(own_link.c_str(), NOBODY, NOBODY), 0);
    const std::string bin = base + "/bin";
    stage_for_nobody(bin);

    struct {
        const std::string out;
        bool accepted;
    } const cases[] = {{read_only, false}, {foreign_link, false}, {own_link, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const std::string before = fx::read_file(c.out);
        runner_call call;
        // The plan, as the same user, foretells the start.
        call.args = {"plan", in, c.out};
        call.as_nobody_from = bin;
        const auto plan = parsed(run_runner(call));
        EXPECT_EQ(plan.value("ok", !c.accepted), c.accepted) << plan;
        if (!c.accepted) EXPECT_EQ(plan.value("code", 0), HUSHREEL_ERR_ARGS) << plan;
        call.args = {"finish", in, c.out};
        const auto result = parsed(run_runner(call));
        if (!c.accepted) {
            EXPECT_EQ(result.value("start", 0), HUSHREEL_ERR_ARGS) << result;
            EXPECT_EQ(fx::read_file(c.out), before);
            continue;
        }
        EXPECT_EQ(result.value("state", -1), HUSHREEL_STATE_DONE) << result;
        struct stat st {};
        ASSERT_EQ(lstat(c.out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fx::video_hash_only(target), fx::video_hash_only(in));
    }
    EXPECT_EQ(mode_of(read_only), 0444u);
    fx::run("rm -rf " + fx::quote(base));
}

} // namespace
