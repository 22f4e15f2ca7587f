// What the command says of a stream that a container cannot store: the
// container as libavformat names the muxer it picks from the output's name,
// and the container that keeps the stream (found by plans, given here).
#include "cli_containers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

stream_brief brief(int index, const char *type, const char *codec, bool sized = false) {
    stream_brief s;
    s.index = index;
    std::snprintf(s.type, sizeof s.type, "%s", type);
    std::snprintf(s.codec, sizeof s.codec, "%s", codec);
    s.sized = sized;
    return s;
}

TEST(Containers, NamedAsLibavformatNamesTheMuxerItPicks) {
    const struct {
        const char *out_path, *name;
    } cases[] = {
        {"a/out.mp4", "MP4"},    {"out.MP4", "MP4"},   {"out.m4v", "iPod H.264 MP4"}, // the ipod muxer
        {"out.mkv", "Matroska"}, {"out.webm", "WebM"}, {"out.mov", "QuickTime / MOV"},
        {"out.ts", "MPEG-TS"},   {"out.xyz", "XYZ"},   {"noext", "this container"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(container_name(c.out_path), c.name) << c.out_path;
}

TEST(Containers, StreamsLeftOutNameTheContainerThatKeepsThem) {
    const std::vector<stream_brief> streams = {brief(0, "video", "h264", true), brief(2, "subtitle", "subrip"),
                                               brief(3, "other", "none")};
    EXPECT_EQ(describe_left_out(streams, 2, "a/out.mp4", ".mkv"),
              "stream 2 (subtitle, subrip) left out: MP4 cannot store it; .mkv keeps it");
    EXPECT_EQ(describe_left_out(streams, 3, "out.mkv", nullptr),
              "stream 3 (data, none) left out: Matroska cannot store it; no supported container keeps it");
    // A stream the probe did not list is named by its index alone.
    EXPECT_EQ(describe_left_out(streams, 7, "out.m4v", ".mov"),
              "stream 7 left out: iPod H.264 MP4 cannot store it; .mov keeps it");
}

TEST(Containers, RefusedStreams) {
    const std::vector<stream_brief> streams = {brief(0, "video", "h264", true), brief(1, "subtitle", "subrip"),
                                               brief(2, "video", "h264", false)};
    EXPECT_EQ(describe_refused(streams, 0, "out.webm", ".mkv", true),
              "WebM cannot store stream 0 (video, h264); .mkv keeps it"); // video is never left out
    EXPECT_EQ(describe_refused(streams, 1, "out.mp4", ".mkv", true),
              "MP4 cannot store stream 1 (subtitle, subrip); .mkv keeps it; without --strict it is left out");
    EXPECT_EQ(describe_refused(streams, 2, "out.mkv", nullptr, false),
              "Matroska cannot write stream 2 (video, h264): its picture size is unknown (does the input start in "
              "mid-stream?)");
}

TEST(Containers, StreamsThatInPlaceWouldLose) {
    const std::vector<stream_brief> streams = {brief(3, "other", "none")};
    EXPECT_EQ(describe_unstorable_in_place(streams, 3, "GOPR0001.MP4", ".mov"),
              "stream 3 (data, none) cannot be written back into .MP4: use -o with .mov, which keeps it");
    EXPECT_EQ(describe_unstorable_in_place(streams, 3, "clip.mkv", nullptr),
              "stream 3 (data, none) cannot be written back into .mkv, and no supported container keeps it: "
              "--drop-unstorable leaves it out");
}

// A stream is named by its codec, else by its tag and handler; an
// attachment by its MIME type and file name; a timecode track as such.
TEST(Containers, StreamNames) {
    const struct {
        const char *type, *codec, *tag, *handler, *mimetype, *filename, *name;
    } cases[] = {
        {"video", "h264", "avc1", "VideoHandler", "", "", "stream 1 (video, h264)"},
        {"other", "bin_data", "gpmd", "GoPro MET", "", "", "stream 1 (data, gpmd: GoPro MET)"},
        {"other", "none", "djmd", "", "", "", "stream 1 (data, djmd)"},
        {"other", "none", "", "DJI meta", "", "", "stream 1 (data, DJI meta)"},
        {"other", "none", "", "", "", "", "stream 1 (data, none)"},
        {"other", "klv", "", "", "", "", "stream 1 (data, klv)"},
        {"other", "none", "tmcd", "TimeCodeHandler", "", "", "stream 1 (timecode)"},
        {"other", "ttf", "", "", "font/ttf", "Sans.ttf", "stream 1 (attachment, font/ttf: Sans.ttf)"},
        {"other", "none", "", "", "", "notes.txt", "stream 1 (attachment, notes.txt)"},
        // Texts from the file cannot drive the terminal.
        {"other", "none", "", "", "", "a\x1b[2Jb.ttf", "stream 1 (attachment, a?[2Jb.ttf)"},
        {"other", "none", "gpmd", "Go\x07Pro", "", "", "stream 1 (data, gpmd: Go?Pro)"},
    };
    for (const auto &c : cases) {
        stream_brief s = brief(1, c.type, c.codec);
        std::snprintf(s.tag, sizeof s.tag, "%s", c.tag);
        std::snprintf(s.handler, sizeof s.handler, "%s", c.handler);
        std::snprintf(s.mimetype, sizeof s.mimetype, "%s", c.mimetype);
        std::snprintf(s.filename, sizeof s.filename, "%s", c.filename);
        EXPECT_EQ(stream_name({s}, 1), c.name);
    }
}

TEST(Containers, MultiFileOutputs) {
    for (const char *path : {"x.m3u8", "x.mpd", "x.png", "x.JPG", "x.jpeg", "dir/x.tif"})
        EXPECT_TRUE(is_multi_file_output(path)) << path;
    for (const char *path : {"x.gif", "x.webp", "x.ts", "x.mp4", "x.mkv", "png", "a.png/x.mkv"})
        EXPECT_FALSE(is_multi_file_output(path)) << path;
}

} // namespace
