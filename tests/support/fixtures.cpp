/*
 * Builds media files with the ffmpeg command line in a per-process scratch folder and inspects
 * files with ffprobe, hashes and stat calls. The fixture functions go through make, which runs
 * ffmpeg once per name and hands back the same path afterwards; some first build another fixture
 * as their input. Shell commands pass through run, with file names wrapped by quote. run_with_shim
 * instead forks and executes a program directly, with the environment from shim_environment, so
 * that the preloaded library affects the child and not a shell.
 */
#include "fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fx {

namespace {

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl ends up
// holding the real folder name.
std::string make_scratch() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hushreel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

struct scratch_owner {
    std::string dir = make_scratch();
    // Any value of the variable, even an empty one, keeps the folder.
    ~scratch_owner() {
        if (!std::getenv("HUSHREEL_KEEP_SCRATCH")) (void)std::system(("rm -rf " + quote(dir)).c_str());
    }
};

const std::string subtitle_srt = "1\n00:00:00,000 --> 00:00:00,900\nhello\n\n2\n00:00:01,000 --> 00:00:01,900\nworld\n";

} // namespace

const std::string &scratch() {
    // Created at the first call and destroyed at normal process exit, which is when the folder is
    // removed.
    static scratch_owner owner;
    return owner.dir;
}

std::string path(const std::string &name) {
    return scratch() + "/" + name;
}

std::string quote(const std::string &s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    // -1 stands for a shell ended by a signal as well as for a command that could not be started.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string make(const std::string &name, const std::string &ffmpeg_args) {
    static std::set<std::string> made;
    const std::string file = path(name);
    // The name alone is the key: a second call with other arguments returns the first file. A
    // failed run is not recorded, so the next call tries again, and the path is returned even
    // after a failure.
    if (made.count(name)) return file;
    int status = 0;
    const std::string log = run("ffmpeg -nostdin -v error -y " + ffmpeg_args + " " + quote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "fixture " << name << ": " << log;
    if (status == 0) made.insert(name);
    return file;
}

static const char *tiny_video = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2";
static const char *tiny_tone = "-f lavfi -i sine=frequency=440:duration=2";
static const char *tiny_tone2 = "-f lavfi -i sine=frequency=880:duration=2";

std::string video_audio_mp4() {
    return make("va.mp4", std::string(tiny_video) + " " + tiny_tone + " -c:v mpeg4 -c:a aac -shortest");
}

std::string video_audio_mkv() {
    const std::string srt = write_text("subs.srt", subtitle_srt);
    return make("vaas.mkv", std::string(tiny_video) + " " + tiny_tone + " " + tiny_tone2 + " -i " + quote(srt) +
                                " -map 0:v -map 1:a -map 2:a -map 3:s -c:v mpeg4 -c:a:0 aac -c:a:1 mp2 -c:s srt");
}

std::string video_only_mp4() {
    return make("v.mp4", std::string(tiny_video) + " -c:v mpeg4");
}

std::string audio_only_m4a() {
    return make("a.m4a", std::string(tiny_tone) + " -c:a aac");
}

std::string long_mkv() {
    const std::string unit = video_audio_mkv();
    // 400 loops after the first pass make 401 copies of a 2-second clip, about 800 seconds of
    // media, without encoding again.
    return make("long.mkv", "-stream_loop 400 -i " + quote(unit) + " -map 0 -c copy");
}

nlohmann::json ffprobe(const std::string &file) {
    int status = 0;
    const std::string out =
        run("ffprobe -v error -of json -show_format -show_streams " + quote(file) + " 2>/dev/null", &status);
    if (status != 0) return nullptr;
    // With exceptions off, malformed output gives a discarded value instead of a throw, which
    // differs from the null returned when ffprobe fails.
    return nlohmann::json::parse(out, nullptr, false);
}

std::string video_hash(const std::string &file) {
    // Error messages are merged into the result, so a file that makes ffmpeg complain does not
    // compare equal to one read without messages.
    return run("ffmpeg -nostdin -v error -i " + quote(file) + " -map 0:v -c copy -f streamhash -hash md5 - 2>&1");
}

std::string video_hash_only(const std::string &file) {
    return run("ffmpeg -nostdin -v error -i " + quote(file) +
               " -map 0:v -c copy -f streamhash -hash md5 - 2>/dev/null");
}

std::string file_md5(const std::string &file) {
    const std::string out = run("md5sum < " + quote(file) + " 2>/dev/null");
    // md5sum prints the digest, then a space and the input's name. If the file cannot be opened
    // the output is empty, and so is the result.
    return out.substr(0, out.find(' '));
}

bool exists(const std::string &file) {
    struct stat st {};
    // lstat does not follow links, so a dangling link exists here, while size_of follows it and
    // returns -1.
    return lstat(file.c_str(), &st) == 0;
}

int64_t size_of(const std::string &file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int count_entries(const std::string &folder, const std::string &prefix) {
    // -1 tells a folder that cannot be opened from one with no matching names. An empty prefix
    // also counts "." and "..".
    DIR *d = opendir(folder.c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

std::string write_text(const std::string &name, const std::string &text) {
    const std::string file = path(name);
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::string mixed_mov() {
    const std::string srt = write_text("subs.srt", subtitle_srt);
    return make("mixed.mov",
                "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
                "-i " +
                    quote(srt) +
                    " -f lavfi -i sine=frequency=880:duration=1 -map 0:v -map 1:a -map 2:s -map 3:a "
                    "-c:v mpeg2video -c:a aac -c:s mov_text -timecode 01:00:00:00");
}

std::string cover_mp3() {
    const std::string png = make("cover.png", "-f lavfi -i testsrc=size=32x32:rate=1:duration=1 -frames:v 1");
    return make("cover.mp3", std::string(tiny_tone) + " -i " + quote(png) +
                                 " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic "
                                 "-id3v2_version 3");
}

std::string rotated_mp4() {
    return make("rotated.mp4", "-i " + quote(video_audio_mp4()) + " -map 0 -c copy -metadata:s:v:0 rotate=90");
}

std::string running_mkv() {
    const std::string unit = make("unit.mkv", "-f lavfi -i testsrc=size=32x32:rate=25:duration=1 -f lavfi -i "
                                              "sine=duration=1:sample_rate=8000 -c:v mpeg4 -q:v 31 -c:a aac");
    return make("running.mkv", "-stream_loop 3000 -i " + quote(unit) + " -map 0 -c copy");
}

std::string small_mkv() {
    return make("small.mkv", "-f lavfi -i testsrc=size=32x32:rate=10:duration=1 -f lavfi -i "
                             "sine=duration=1:sample_rate=8000 -c:v mpeg4 -c:a aac");
}

std::vector<std::string> stream_hashes(const std::string &file) {
    std::istringstream lines(
        run("ffmpeg -nostdin -v error -i " + quote(file) + " -map 0 -c copy -f streamhash -hash md5 - 2>/dev/null"));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        // A line such as "0,v,MD5=ab12" yields "ab12"; lines without the marker are passed over.
        const auto at = line.find("MD5=");
        if (at != std::string::npos) hashes.push_back(line.substr(at + 4));
    }
    return hashes;
}

std::string read_file(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &file, const std::string &bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> shim_environment(std::vector<std::string> settings, const std::string &shim) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    settings.push_back("LD_PRELOAD=" + shim);
    // Added after any inherited options, so those stay in force.
    settings.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    // The loader takes the last of two entries with one name (Valgrind sets
    // LD_LIBRARY_PATH too), so an inherited entry must not follow ours.
    const auto set_here = [&settings](const char *entry) {
        // The length includes the "=", so PATH=/bin is compared over 5 characters and does not
        // match an entry for PATH_EXTRA.
        const size_t name = std::strcspn(entry, "=") + 1;
        return std::any_of(settings.begin(), settings.end(),
                           [&](const std::string &s) { return s.compare(0, name, entry, name) == 0; });
    };
    std::vector<std::string> env = settings;
    for (char **e = environ; *e; ++e)
        if (!set_here(*e)) env.emplace_back(*e);
    return env;
}

// The pointers lead into the strings themselves, so texts must outlive the list and stay unchanged
// while it is used.
std::vector<char *> exec_list(std::vector<std::string> &texts) {
    std::vector<char *> list;
    for (std::string &t : texts)
        list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

std::string run_with_shim(std::vector<std::string> argv, const std::vector<std::string> &settings,
                          const std::string &shim) {
    // The environment and argument lists are built before the fork, which leaves the child only
    // dup2, execve and _exit to call.
    std::vector<std::string> env = shim_environment(settings, shim);
    const std::vector<char *> envp = exec_list(env);
    const std::vector<char *> args = exec_list(argv);
    std::string out;
    int fds[2];
    // Both pipe ends close by themselves at execve. The copy that dup2 makes on standard output
    // does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execve(args[0], args.data(), envp.data());
        // Unlike exit, _exit skips static destructors; otherwise a child whose execve failed would
        // delete the parent's scratch folder.
        _exit(127);
    }
    // While the parent held its own write end, read would not report the end of the output.
    close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    // Output is drained before waiting, since a child blocked on a full pipe would not exit. When
    // fork fails, pid is -1, and both the reading and the wait are skipped.
    while (pid > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child but drops its status, so a program that could not be executed just gives
    // empty output.
    if (pid > 0) waitpid(pid, &status, 0);
    return out;
}

} // namespace fx
