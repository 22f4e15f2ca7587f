// Inputs that a caller may hand over by mistake or that change under a job:
// each gives a clear code or a clear ending, and nothing is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <random>
#include <thread>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

const std::string &folder() {
    static const std::string dir = [] {
        const std::string d = fx::path("bad_inputs");
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

// Paths below are relative to folder(), so that names such as "-x" and
// "take:x" reach the library exactly as a caller would pass them.
std::string absolute(const std::string &p) {
    return p[0] == '/' ? p : folder() + "/" + p;
}

std::string copy_of(const std::string &from, const std::string &to) {
    int status = 0;
    fx::run("cp " + fx::quote(from) + " " + fx::quote(absolute(to)), &status);
    EXPECT_EQ(status, 0) << "cp to " << to;
    return to;
}

std::string bytes_file(const std::string &name, const std::string &bytes) {
    const std::string file = absolute(name);
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return name;
}

std::string head_of(const std::string &file, size_t n) {
    std::string bytes;
    FILE *f = std::fopen(file.c_str(), "rb");
    if (!f) return bytes;
    bytes.resize(n);
    bytes.resize(std::fread(bytes.data(), 1, n, f));
    std::fclose(f);
    return bytes;
}

std::string random_bytes(size_t n) {
    std::mt19937 gen(20261222);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// An MP4 whose index (moov) is written last, cut before it.
std::string mp4_cut_before_index() {
    const std::string full = fx::video_audio_mp4();
    return bytes_file("cut.mp4", head_of(full, static_cast<size_t>(fx::size_of(full)) / 2));
}

std::string mkv_cut_mid_cluster() {
    const std::string full = fx::video_audio_mkv();
    return bytes_file("cut.mkv", head_of(full, static_cast<size_t>(fx::size_of(full)) * 3 / 5));
}

// Nested folders under folder() that make a path of exactly `length` bytes
// ending in name.
std::string nested_path(size_t length, const std::string &name) {
    std::string dir = folder();
    while (dir.size() + 1 + name.size() < length) {
        const size_t room = length - dir.size() - 1 - name.size();
        // Leave room for a final component of at least one byte.
        const size_t part = room > 201 ? 200 : room - 1;
        if (part == 0) break;
        dir += "/" + std::string(part, 'd');
        mkdir(dir.c_str(), 0755);
    }
    std::string file = dir + "/" + name;
    EXPECT_EQ(file.size(), length);
    return file;
}

struct bad_input {
    const char *name;
    std::string (*make_input)();
    const char *out;         // output name, relative to folder()
    int32_t start;           // expected result of hushreel_start, 0 for a job id
    const char *probe_error; // expected "error" prefix of the probe, null for an ok report
};

constexpr int32_t JOB = 0;

const bad_input BAD_INPUTS[] = {
    {"directory",
     [] {
         mkdir(absolute("a_folder.mkv").c_str(), 0755);
         return std::string("a_folder.mkv");
     },
     "dir_out.mkv", HUSHREEL_ERR_OPEN, "not a regular file or block device"},
    {"/dev/null", [] { return std::string("/dev/null"); }, "null_out.mkv", HUSHREEL_ERR_OPEN,
     "not a regular file or block device"},
    {"empty file", [] { return bytes_file("empty.mkv", ""); }, "empty_out.mkv", HUSHREEL_ERR_OPEN, "open: "},
    {"random bytes", [] { return bytes_file("random.mp4", random_bytes(8192)); }, "random_out.mkv", HUSHREEL_ERR_OPEN,
     ""},
    {"text file", [] { return bytes_file("notes.mkv", "just some words\nand a second line\n"); }, "text_out.mkv",
     HUSHREEL_ERR_OPEN, "open: "},
    {"mp4 cut before its index", mp4_cut_before_index, "cut_mp4_out.mkv", HUSHREEL_ERR_OPEN, "open: "},
    {"mkv cut mid-cluster", mkv_cut_mid_cluster, "cut_out.mkv", JOB, nullptr},
    {"spaces", [] { return copy_of(fx::video_audio_mkv(), "a b  c.mkv"); }, "a b  c out.mkv", JOB, nullptr},
    {"quotes", [] { return copy_of(fx::video_audio_mkv(), "it's \"q\".mkv"); }, "it's \"q\" out.mkv", JOB, nullptr},
    {"newline", [] { return copy_of(fx::video_audio_mkv(), "line\nbreak.mkv"); }, "line\nbreak out.mkv", JOB, nullptr},
    {"leading dash", [] { return copy_of(fx::video_audio_mkv(), "-i.mkv"); }, "-y.mkv", JOB, nullptr},
    {"colon", [] { return copy_of(fx::video_audio_mkv(), "file:take.mkv"); }, "take:2.mkv", JOB, nullptr},
    {"not UTF-8", [] { return copy_of(fx::video_audio_mkv(), "\xff\xfe\xc3(.mkv"); }, "\xc0\xaf out.mkv", JOB, nullptr},
    {"1198-byte path", [] { return copy_of(fx::video_audio_mkv(), nested_path(1198, "in.mkv")); }, nullptr, JOB,
     nullptr},
};

struct in_folder {
    char previous[PATH_MAX];
    in_folder() {
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_EQ(chdir(folder().c_str()), 0);
    }
    ~in_folder() { EXPECT_EQ(chdir(previous), 0); }
};

TEST(BadInput, EachGivesAClearAnswerAndLeavesNothing) {
    in_folder cwd;
    for (const bad_input &c : BAD_INPUTS) {
        SCOPED_TRACE(c.name);
        const std::string in = c.make_input();
        // The long case writes beside its input, at a path of the same length.
        const std::string out = c.out ? std::string(c.out) : absolute(in).substr(0, absolute(in).size() - 6) + "ou.mkv";
        const std::string out_abs = absolute(out);
        const int entries_before = fx::count_entries(fx::folder_of(out_abs), "");
        const fx::file_watch watch = fx::watch_files(fx::exists(absolute(in)) ? absolute(in) : "", out_abs);

        const auto probe = nlohmann::json::parse(hushreel_probe(in.c_str()), nullptr, false);
        ASSERT_FALSE(probe.is_discarded());
        if (c.probe_error) {
            EXPECT_EQ(probe["ok"], false);
            EXPECT_EQ(probe["error"].get<std::string>().rfind(c.probe_error, 0), 0u) << probe.dump();
        } else {
            EXPECT_EQ(probe["ok"], true) << probe.dump();
        }

        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        int32_t state = id;
        if (c.start == JOB) {
            ASSERT_GE(id, 0);
            state = fx::wait_final(id);
            hushreel_free(id);
            ASSERT_EQ(state, HUSHREEL_STATE_DONE);
            // The output holds the input's video packets and its subtitle,
            // read through the oracle from the same bytes the job read.
            const auto streams = fx::ffprobe(out_abs)["streams"];
            ASSERT_EQ(streams.size(), 2u);
            EXPECT_EQ(streams[0]["codec_type"], "video");
            EXPECT_EQ(streams[1]["codec_type"], "subtitle");
            EXPECT_EQ(fx::video_hash_only(out_abs), fx::video_hash_only(absolute(in)));
        } else {
            EXPECT_EQ(id, c.start);
        }
        fx::expect_nothing_lost(watch, state);
        if (state == HUSHREEL_STATE_DONE) std::remove(out_abs.c_str());
        EXPECT_EQ(fx::count_entries(fx::folder_of(out_abs), ""), entries_before) << "files left behind";
    }
}

TEST(BadInput, CutMatroskaGivesAShorterOutput) {
    const std::string full = fx::video_audio_mkv();
    const std::string cut = absolute(mkv_cut_mid_cluster());
    const std::string out = fx::path("cut_shorter.mkv");
    const int32_t id = hushreel_start(cut.c_str(), out.c_str());
    ASSERT_GE(id, 0);
    EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    hushreel_free(id);
    const std::string count = "ffprobe -v error -select_streams v -count_packets -show_entries "
                              "stream=nb_read_packets -of csv=p=0 ";
    const int out_packets = std::stoi(fx::run(count + fx::quote(out)));
    EXPECT_GT(out_packets, 0);
    EXPECT_LT(out_packets, std::stoi(fx::run(count + fx::quote(full))));
}

} // namespace
