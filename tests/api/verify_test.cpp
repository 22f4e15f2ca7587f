// Copies that prove themselves: a job that reads its output back before it
// names it (HUSHREEL_VERIFY), and hushreel_verify() on pairs of files. Pairs
// that must verify are judged by ffprobe's count of the output's packets;
// pairs that must not are good outputs with one small change made here.
#include <gtest/gtest.h>
#include <hushreel.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

class Verify : public ::testing::Test {
  protected:
    void TearDown() override { fx::free_all(); }
};

// H.264 with B-frames: MP4 stores its units after lengths, MPEG-TS after
// start codes, with delimiters and parameter sets added.
std::string h264_mp4() {
    return fx::make("verify_h264.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                                       "sine=duration=2 -c:v libx264 -bf 2 -g 12 -c:a aac -shortest");
}

// Kept metadata into the same kind of file: copied by editing the boxes.
std::string phone_mov() {
    return fx::make("verify_camera.mov", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                                         "sine=duration=2 -c:v libx264 -bf 2 -c:a aac -timecode 01:00:00:00 "
                                         "-metadata title=Phone -shortest");
}

std::string h264_ts() {
    return fx::make("verify_h264.ts", "-i " + fx::quote(h264_mp4()) + " -map 0 -c copy");
}

// An MPEG program stream (a DVD's VOB) with MPEG-2 video and MP2 audio.
std::string program_stream() {
    return fx::make("program_stream.mpg",
                    "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 "
                    "-c:v mpeg2video -c:a mp2 -f vob");
}

// The packets of every stream of a file, as ffprobe counts them.
int64_t packet_count(const std::string &file) {
    const nlohmann::json counts = nlohmann::json::parse(
        fx::run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of json " + fx::quote(file)));
    int64_t total = 0;
    for (const auto &stream : counts["streams"])
        total += std::stoll(stream["nb_read_packets"].get<std::string>());
    return total;
}

// The position and size of a video packet in the file, as ffprobe gives them.
std::pair<int64_t, int64_t> video_packet_place(const std::string &file, int number) {
    const std::string line = fx::run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
                                     fx::quote(file) + " | grep -v '^$' | sed -n " + std::to_string(number + 1) + "p");
    const size_t comma = line.find(',');
    return {std::stoll(line.substr(comma + 1)), std::stoll(line.substr(0, comma))};
}

nlohmann::json verified_job(const std::string &in, const std::string &out, uint32_t options) {
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), options | HUSHREEL_VERIFY);
    EXPECT_GE(id, 0);
    if (id < 0) return nullptr;
    fx::wait_final(id);
    nlohmann::json result = fx::parse(hushreel_result(id));
    hushreel_free(id);
    return result;
}

nlohmann::json verify_pair(const std::string &in, const std::string &out, const std::vector<int32_t> &left_out = {}) {
    return fx::parse(hushreel_verify(in.c_str(), out.c_str(), left_out.data(), static_cast<int32_t>(left_out.size())));
}

TEST_F(Verify, CopiesIntoEachContainerReadBackEqual) {
    struct pair {
        std::string in;
        const char *out;
        uint32_t options;
        const char *method; // of the result, where the copy could take either
    };
    const std::vector<pair> pairs = {
        {h264_mp4(), "verify_h264.mkv", 0, nullptr},
        {h264_mp4(), "verify_h264_copy.ts", 0, nullptr},
        {h264_ts(), "verify_from_ts.mp4", HUSHREEL_ALLOW_NO_AUDIO, nullptr},
        {fx::video_audio_mkv(), "verify_subs.mkv", 0, nullptr},
        {fx::video_audio_mkv(), "verify_subs.mp4", HUSHREEL_DROP_UNSTORABLE, nullptr},
        {fx::video_only_mp4(), "verify_no_audio.mp4", HUSHREEL_ALLOW_NO_AUDIO, nullptr},
        // A program stream stores times only where a PES packet starts.
        {program_stream(), "verify_ps.mpg", 0, nullptr},
        // Video with B-frames and a timecode track, by boxes and by a remux.
        {phone_mov(), "verify_phone.mov", HUSHREEL_KEEP_METADATA, "boxes"},
        {phone_mov(), "verify_phone.mkv", HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE, "remux"},
    };
    for (const pair &p : pairs) {
        SCOPED_TRACE(p.out);
        const std::string out = fx::path(p.out);
        const nlohmann::json result = verified_job(p.in, out, p.options);
        ASSERT_EQ(result["state"], HUSHREEL_STATE_DONE) << result;
        if (p.method) EXPECT_EQ(result["method"], p.method);
        const auto streams = fx::ffprobe(out)["streams"];
        EXPECT_EQ(result["verified"]["streams"], streams.size());
        EXPECT_EQ(result["verified"]["packets"], packet_count(out));
        EXPECT_EQ(result["verified"]["packets"], result["packets_written"]);
        // The same pair compared on its own, the streams left out named.
        const std::vector<int32_t> left_out = result["dropped_streams"].get<std::vector<int32_t>>();
        EXPECT_EQ(verify_pair(p.in, out, left_out)["verified"], result["verified"]) << verify_pair(p.in, out, left_out);
        const std::string theirs = fx::path(std::string("ffmpeg_") + p.out);
        int status = 0;
        fx::run("ffmpeg -v error -y -i " + fx::quote(p.in) + " -map 0 -map -0:a -c copy " + fx::quote(theirs) +
                    " 2>/dev/null",
                &status);
        if (status != 0) continue; // ffmpeg's MP4 takes no SubRip
        // And ffmpeg's own copy of the input.
        const nlohmann::json report = verify_pair(p.in, theirs);
        EXPECT_EQ(report["equal"], true) << report;
        EXPECT_EQ(report["verified"], result["verified"]);
    }
}

// A good output (ffmpeg's copy of an MPEG-4 file with subtitles) and copies
// of it with one change each, which the comparison must name.
TEST_F(Verify, EveryChangeToAGoodOutputIsNamed) {
    const std::string in = fx::video_audio_mkv(); // video 0, audio 1 and 2, subtitles 3
    const std::string good = fx::path("verify_good.mkv");
    fx::run("ffmpeg -v error -y -i " + fx::quote(in) + " -map 0 -map -0:a -c copy " + fx::quote(good));
    ASSERT_EQ(verify_pair(in, good)["equal"], true) << verify_pair(in, good);

    const std::string flipped = fx::path("verify_flipped.mkv");
    std::string bytes = fx::read_file(good);
    const auto [pos, size] = video_packet_place(good, 5);
    bytes[static_cast<size_t>(pos + size / 2)] ^= 0x40;
    fx::write_file(flipped, bytes);

    struct change {
        const char *name;
        std::string ffmpeg_args; // on the good output, into the changed one
        int packet;
        const char *what;
    };
    const std::vector<change> changes = {
        {"dropped", "-map 0 -c copy -bsf:v 'noise=drop=eq(n\\,5)'", 5, "payload differs"},
        {"shifted", "-map 0 -c copy -bsf:v 'setts=pts=if(eq(N\\,5)\\,PTS+200\\,PTS)'", 5, "pts differs"},
        {"cut", "-map 0 -c copy -frames:v 20", 20, "packet missing"},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        const std::string changed = fx::path(std::string("verify_") + c.name + ".mkv");
        fx::run("ffmpeg -v error -y -i " + fx::quote(good) + " " + c.ffmpeg_args + " " + fx::quote(changed));
        const nlohmann::json report = verify_pair(in, changed);
        EXPECT_EQ(report["equal"], false);
        EXPECT_EQ(report["difference"]["stream"], 0) << report;
        EXPECT_EQ(report["difference"]["packet"], c.packet) << report;
        EXPECT_EQ(report["difference"]["what"].get<std::string>().rfind(c.what, 0), 0u) << report;
    }
    EXPECT_EQ(verify_pair(in, flipped), fx::parse(R"({"equal":false,"difference":{"stream":0,"packet":5,)"
                                                  R"("what":"payload differs"}})"));

    // The subtitles left out: missing, unless named as left out.
    const std::string no_subs = fx::path("verify_no_subs.mkv");
    fx::run("ffmpeg -v error -y -i " + fx::quote(good) + " -map 0:v -c copy " + fx::quote(no_subs));
    EXPECT_EQ(verify_pair(in, no_subs),
              fx::parse(R"({"equal":false,"difference":{"stream":3,"what":"stream missing"}})"));
    EXPECT_EQ(verify_pair(in, no_subs, {3})["equal"], true);
}

// MPEG-TS has no type for SubRip: the muxer takes its packets, and the file
// gives them back as data of no codec. The job says so instead of calling
// the copy equal, and leaves nothing at the output.
TEST_F(Verify, AStreamStoredAsSomethingElseFailsTheJob) {
    const std::string out = fx::path("verify_subs.ts");
    const nlohmann::json result = verified_job(fx::video_audio_mkv(), out, HUSHREEL_DROP_UNSTORABLE);
    EXPECT_EQ(result, fx::parse(R"({"state":5,"ok":false,"error":"copy differs from its input",)"
                                R"("difference":{"stream":3,"what":"codec differs"}})"));
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(Verify, AFileThatCannotBeReadIsNoComparison) {
    const std::string in = fx::video_audio_mp4();
    EXPECT_EQ(verify_pair(fx::path("verify_missing.mp4"), in),
              fx::parse(R"({"equal":false,"error":"cannot read input","reason":"No such file or directory"})"));
    EXPECT_EQ(verify_pair(in, fx::path("verify_missing.mkv")),
              fx::parse(R"({"equal":false,"error":"cannot read output","reason":"No such file or directory"})"));
    EXPECT_EQ(verify_pair("", in), fx::parse(R"({"equal":false,"error":"empty path"})"));
}

TEST_F(Verify, ThePlanSaysWhetherAJobWouldVerify) {
    const std::string in = fx::video_audio_mp4();
    const std::string out = fx::path("verify_plan.mkv");
    EXPECT_EQ(fx::parse(hushreel_plan(in.c_str(), out.c_str(), HUSHREEL_VERIFY))["verify"], true);
    EXPECT_EQ(fx::parse(hushreel_plan(in.c_str(), out.c_str(), 0))["verify"], false);
}

} // namespace
