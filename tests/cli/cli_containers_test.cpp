// What the command says of a stream that a container cannot store: the
// container's name, and a container that keeps the stream, never the
// output's own.
#include "cli_containers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

stream_brief brief(int index, const char *type, const char *codec, bool timed = false, bool sized = false) {
    stream_brief s;
    s.index = index;
    std::snprintf(s.type, sizeof s.type, "%s", type);
    std::snprintf(s.codec, sizeof s.codec, "%s", codec);
    s.timed = timed;
    s.sized = sized;
    return s;
}

TEST(Containers, StreamsLeftOutNameAContainerThatKeepsThem) {
    const struct {
        stream_brief stream;
        const char *out_path;
        const char *said;
    } cases[] = {
        {brief(2, "subtitle", "subrip"), "a/out.mp4",
         "stream 2 (subtitle, subrip) left out: MP4 cannot store it; .mkv keeps it"},
        {brief(2, "subtitle", "subrip"), "out.webm",
         "stream 2 (subtitle, subrip) left out: WebM cannot store it; .mkv keeps it"},
        {brief(3, "other", "ttf"), "out.MP4", "stream 3 (other, ttf) left out: MP4 cannot store it; .mkv keeps it"},
        // A timecode track has a frame rate; Matroska stores no data track.
        {brief(1, "other", "none", true), "out.mkv",
         "stream 1 (other, none) left out: Matroska cannot store it; .mov keeps it"},
        {brief(1, "other", "none", true), "out.mov",
         "stream 1 (other, none) left out: MOV cannot store it; .ts keeps it"},
        {brief(4, "other", "klv"), "out.mkv", "stream 4 (other, klv) left out: Matroska cannot store it; .ts keeps it"},
        {brief(2, "subtitle", "mov_text"), "out.mkv",
         "stream 2 (subtitle, mov_text) left out: Matroska cannot store it; .mp4 keeps it"},
        {brief(2, "subtitle", "subrip"), "out.xyz",
         "stream 2 (subtitle, subrip) left out: XYZ cannot store it; .mkv keeps it"},
    };
    for (const auto &c : cases) {
        char said[256];
        describe_left_out({c.stream}, c.stream.index, c.out_path, said, sizeof said);
        EXPECT_STREQ(said, c.said) << c.out_path;
    }
    // A stream the probe did not list is named by its index alone.
    char said[256];
    describe_left_out({}, 7, "out.mp4", said, sizeof said);
    EXPECT_STREQ(said, "stream 7 left out: MP4 cannot store it");
}

TEST(Containers, RefusedStreams) {
    const std::vector<stream_brief> streams = {brief(0, "video", "h264", true, true), brief(1, "subtitle", "subrip"),
                                               brief(2, "video", "h264", true, false)};
    char said[256];
    describe_refused(streams, 0, "out.webm", true, said, sizeof said);
    EXPECT_STREQ(said, "WebM cannot store stream 0 (video, h264); .mkv keeps it"); // video is never left out
    describe_refused(streams, 1, "out.mp4", true, said, sizeof said);
    EXPECT_STREQ(said, "MP4 cannot store stream 1 (subtitle, subrip); .mkv keeps it; without --strict it is left out");
    describe_refused(streams, 2, "out.mkv", false, said, sizeof said);
    EXPECT_STREQ(said, "Matroska cannot write stream 2 (video, h264): its picture size is unknown (does the input "
                       "start in mid-stream?)");
}

TEST(Containers, MultiFileOutputs) {
    for (const char *path : {"x.m3u8", "x.mpd", "x.png", "x.JPG", "x.jpeg", "dir/x.tif"})
        EXPECT_TRUE(is_multi_file_output(path)) << path;
    for (const char *path : {"x.gif", "x.webp", "x.ts", "x.mp4", "x.mkv", "png", "a.png/x.mkv"})
        EXPECT_FALSE(is_multi_file_output(path)) << path;
}

} // namespace
