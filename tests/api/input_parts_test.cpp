// Inputs that name other files: an HLS playlist's segments are opened from
// the playlist's own folder as the start found it, whatever the working
// directory is by the time the worker reads them, and only from below it.
// A segment that cannot be opened fails the job and is named, where the
// demuxer would skip it and end as if the input were whole.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fixtures.h"
#include "job.h"
#include "nothing_lost.h"

namespace {

// A playlist of five MPEG-TS segments, list0.ts to list4.ts, in a
// folder of its own below the scratch folder; returns the folder's name.
std::string playlist_folder(const std::string &name) {
    const std::string folder = fx::path(name);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    fx::run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=6 -f lavfi -i sine=duration=6 "
            "-c:v mpeg2video -c:a mp2 -f hls -hls_time 1 -hls_list_size 0 " +
            fx::quote(folder + "/list.m3u8"));
    EXPECT_TRUE(fx::exists(folder + "/list4.ts")) << "fixture's segments";
    return name;
}

struct in_scratch {
    char previous[PATH_MAX];
    in_scratch() {
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_EQ(chdir(fx::scratch().c_str()), 0);
    }
    ~in_scratch() { EXPECT_EQ(chdir(previous), 0); }
};

TEST(InputParts, APlaylistsSegmentsComeFromItsOwnFolder) {
    const std::string folder = playlist_folder("hls_whole");
    const std::string out = fx::path("hls_whole.mkv");
    in_scratch cwd;
    const int32_t id = hushreel_start((folder + "/list.m3u8").c_str(), out.c_str());
    ASSERT_GE(id, 0);
    // The relative playlist path names nothing from here.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    const nlohmann::json result = fx::parse(hushreel_result(id));
    hushreel_free(id);
    EXPECT_EQ(fx::video_hash(out), fx::video_hash(fx::path(folder + "/list.m3u8")));
    // The figures are the playlist's and its segments', not the playlist's
    // few lines alone.
    int64_t whole = fx::size_of(fx::path(folder + "/list.m3u8"));
    for (int i = 0; i < 5; ++i)
        whole += fx::size_of(fx::path(folder + "/list" + std::to_string(i) + ".ts"));
    EXPECT_EQ(result.value("in_size_bytes", int64_t{-1}), whole) << result;
    EXPECT_EQ(result.value("bytes_saved", int64_t{-1}), whole - fx::size_of(out)) << result;
}

struct part_case {
    const char *name;
    void (*spoil)(const std::string &folder); // what happens to the playlist's folder after it is made
    const char *part;                         // the failed part, relative to the folder
    int error;                                // its errno
};

const part_case PART_CASES[] = {
    {"missing segment", [](const std::string &f) { (void)std::remove((f + "/list3.ts").c_str()); }, "list3.ts", ENOENT},
    // A playlist may name no file above its own folder.
    {"segment above the folder",
     [](const std::string &f) {
         (void)std::rename((f + "/list2.ts").c_str(), (f + "/../above.ts").c_str());
         const std::string list = fx::read_file(f + "/list.m3u8");
         fx::write_file(f + "/list.m3u8",
                        list.substr(0, list.find("list2.ts")) + "../above.ts" + list.substr(list.find("list2.ts") + 8));
     },
     "../above.ts", EPERM},
    // Nor a link that leads out of it.
    {"link out of the folder",
     [](const std::string &f) {
         (void)std::rename((f + "/list1.ts").c_str(), (f + "/../linked.ts").c_str());
         EXPECT_EQ(symlink("../linked.ts", (f + "/list1.ts").c_str()), 0);
     },
     "list1.ts", EXDEV},
};

TEST(InputParts, ASegmentThatCannotBeOpenedFailsTheJobAndIsNamed) {
    int row = 0;
    for (const part_case &c : PART_CASES) {
        SCOPED_TRACE(c.name);
        const std::string folder = playlist_folder("hls_part_" + std::to_string(row));
        const std::string out = fx::path("hls_part_" + std::to_string(row++) + ".mkv");
        c.spoil(fx::path(folder));
        in_scratch cwd;
        const std::string in = folder + "/list.m3u8";
        const fx::file_watch watch = fx::watch_files(fx::path(in), out);
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED) << hushreel_result(id);
        const nlohmann::json result = fx::parse(hushreel_result(id));
        hushreel_free(id);
        EXPECT_EQ(result.value("error", ""), "read failed") << result;
        EXPECT_EQ(result.value("reason", ""), std::strerror(c.error)) << result;
        EXPECT_EQ(result.value("part", ""), folder + "/" + c.part) << result;
        fx::expect_nothing_lost(watch, HUSHREEL_STATE_FAILED);
    }
}

} // namespace
