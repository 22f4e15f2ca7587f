// hushreel_plan beside the job it foretells: for each case the plan leaves
// the output's folder as it was, and the real job with the same arguments
// gets the same start code, the same failure text and refused stream, or
// ends done with the same streams left out and, by ffprobe, the streams the
// plan said it copies. Also the two option bits that change what a job
// accepts and what counts as done, and the start codes' texts.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

using nlohmann::json;

constexpr uint32_t KEEP = HUSHREEL_KEEP_METADATA;
constexpr uint32_t DROP = HUSHREEL_DROP_UNSTORABLE;

const std::string tiny_video = "-f lavfi -i testsrc=size=160x120:rate=25:duration=1";
const std::string tiny_tone = "-f lavfi -i sine=frequency=440:duration=1";
const std::string subtitle_srt = "1\n00:00:00,000 --> 00:00:00,900\nhello\n";

// Streams: 0 H.264, 1 audio, 2 SubRip; a title and a chapter.
std::string subtitled_mkv() {
    const std::string srt = fx::write_text("plan_subs.srt", subtitle_srt);
    const std::string chapters = fx::write_text(
        "plan_chapters.txt", ";FFMETADATA1\ntitle=Planned\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=one\n");
    return fx::make("plan_subtitled.mkv", tiny_video + " " + tiny_tone + " -i " + fx::quote(srt) + " -i " +
                                              fx::quote(chapters) +
                                              " -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3"
                                              " -c:v libx264 -c:a aac -c:s srt");
}

// Streams: 0 H.264, 1 audio, 2 a timecode track (data, tmcd).
std::string timecode_mov() {
    return fx::make("plan_timecode.mov", tiny_video + " " + tiny_tone + " -c:v libx264 -c:a aac -timecode 01:00:00:00");
}

// The same streams in MP4, as cameras write them.
std::string timecode_mp4() {
    return fx::make("plan_timecode.mp4", tiny_video + " " + tiny_tone + " -c:v libx264 -c:a aac -timecode 01:00:00:00");
}

// An AVI whose header names video and audio and which holds no packet.
std::string header_only_avi() {
    return fx::make("plan_header_only.avi", tiny_video + " " + tiny_tone + " -c:v mpeg4 -c:a libmp3lame -frames:v 0");
}

// What ls says of a folder: every entry, the folder itself included, with
// sizes and modification times to the nanosecond (a file made and removed
// again changes the folder's time); not its parent, which others change.
std::string listing(const std::string &folder) {
    return fx::run("ls -la --time-style=full-iso " + fx::quote(folder) + " 2>&1 | grep -v ' \\.\\.$'");
}

// A regular file's bytes; empty for anything else (never opens a FIFO).
std::string content_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fx::read_file(path) : std::string();
}

std::string folder_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

// The plan's word for ffprobe's stream type and codec.
std::string planned_type(const json &stream) {
    const std::string type = stream.value("codec_type", "");
    return type == "video" || type == "audio" || type == "subtitle" ? type : "other";
}

std::string planned_codec(const json &stream) {
    const std::string codec = stream.value("codec_name", "unknown");
    return codec == "unknown" ? "none" : codec;
}

std::string names_in(const std::string &folder) {
    return fx::run("ls -A " + fx::quote(folder) + " 2>&1");
}

// Runs the job that the plan describes and holds it to the plan: ffprobe
// finds the streams it copies, in order, then `added` (what the muxer adds
// of its own).
void expect_job_as_planned(const json &plan, const std::string &in, const std::string &out, uint32_t options,
                           const std::vector<std::string> &added) {
    const std::string names_before = names_in(folder_of(out));
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), options);
    if (plan.contains("code")) {
        EXPECT_EQ(id, plan["code"].get<int32_t>());
        EXPECT_EQ(plan.value("error", ""), hushreel_errstr(id));
        hushreel_free(id);
        return;
    }
    ASSERT_GE(id, 0) << "the plan expected a start";
    const int32_t state = fx::wait_final(id);
    const json result = fx::parse(hushreel_result(id));
    hushreel_free(id);
    if (plan.contains("job_error")) {
        EXPECT_EQ(state, HUSHREEL_STATE_FAILED) << result.dump();
        EXPECT_EQ(result.value("error", ""), plan["job_error"].get<std::string>());
        EXPECT_EQ(result.value("refused_stream", -1), plan.value("refused_stream", -1)) << result.dump();
        EXPECT_EQ(result.value("reason", ""), plan.value("reason", "")) << result.dump();
        EXPECT_EQ(names_in(folder_of(out)), names_before);
        return;
    }
    ASSERT_EQ(state, HUSHREEL_STATE_DONE) << "a job whose plan was ok failed: " << result.dump();
    EXPECT_EQ(result["dropped_streams"], plan["dropped_streams"]);
    std::vector<std::string> planned;
    for (const json &stream : plan["streams"])
        if (stream["action"] == "copy") planned.push_back(stream.value("type", "") + " " + stream.value("codec", ""));
    planned.insert(planned.end(), added.begin(), added.end());
    const json output = fx::ffprobe(out);
    std::vector<std::string> written;
    for (const json &stream : output["streams"])
        written.push_back(planned_type(stream) + " " + planned_codec(stream));
    EXPECT_EQ(written, planned);
}

struct plan_case {
    const char *name;
    std::function<std::string()> input;
    // The output, given the case's own empty folder and the input.
    std::function<std::string(const std::string &folder, const std::string &in)> output;
    uint32_t options;
    json expected;                    // the members the plan must hold
    std::vector<std::string> added{}; // streams the muxer adds of its own, as "type codec"
};

void PrintTo(const plan_case &c, std::ostream *os) {
    *os << c.name;
}

std::function<std::string(const std::string &, const std::string &)> named(const std::string &name) {
    return [name](const std::string &folder, const std::string &) { return folder + "/" + name; };
}

json refused(int32_t code) {
    return {{"ok", false}, {"code", code}, {"error", hushreel_errstr(code)}};
}

// A refusal of the input, with why: the system's or FFmpeg's words, or null
// where no call gave any (an input refused for what kind of file it is).
json refused_input(const json &reason) {
    json verdict = refused(HUSHREEL_ERR_OPEN);
    verdict["reason"] = reason;
    return verdict;
}

json header_refused(int32_t stream, const char *format) {
    return {{"ok", false}, {"job_error", "write header failed"}, {"refused_stream", stream}, {"format", format}};
}

json copied(const char *format, const std::vector<int> &dropped) {
    return {{"ok", true}, {"format", format}, {"dropped_streams", dropped}};
}

const plan_case cases[] = {
    {"subrip_into_mp4", subtitled_mkv, named("out.mp4"), 0, header_refused(2, "mp4")},
    {"subrip_into_mp4_dropped", subtitled_mkv, named("out.mp4"), DROP, copied("mp4", {2})},
    // MP4 writes the chapters as a text track of its own, as ffmpeg's copy does.
    {"subrip_into_mp4_with_metadata_and_chapters",
     subtitled_mkv,
     named("out.mp4"),
     KEEP | DROP,
     copied("mp4", {2}),
     {"other bin_data"}},
    {"subrip_into_mkv", subtitled_mkv, named("out.mkv"), 0, copied("matroska", {})},
    {"timecode_mov_into_mkv", timecode_mov, named("out.mkv"), 0, header_refused(2, "matroska")},
    {"timecode_mov_into_mkv_dropped", timecode_mov, named("out.mkv"), DROP, copied("matroska", {2})},
    {"timecode_mov_into_mov", timecode_mov, named("out.mov"), DROP, copied("mov", {})},
    {"data_track_into_mp4", timecode_mp4, named("out.mp4"), 0, header_refused(2, "mp4")},
    {"data_track_into_mp4_dropped", timecode_mp4, named("out.mp4"), DROP, copied("mp4", {2})},
    {"subtitle_and_data_into_mkv_dropped", fx::mixed_mov, named("out.mkv"), DROP, copied("matroska", {2, 4})},
    // WebM takes no H.264, and video is never left out.
    {"h264_into_webm", subtitled_mkv, named("out.webm"), DROP, header_refused(0, "webm")},
    // .m4v is the iPod muxer's, which refuses what MP4 refuses.
    {"subrip_into_m4v", subtitled_mkv, named("out.m4v"), 0, header_refused(2, "ipod")},
    {"subrip_into_m4v_dropped", subtitled_mkv, named("out.m4v"), DROP, copied("ipod", {2})},
    {"unknown_extension",
     fx::video_audio_mp4,
     named("out.xyz"),
     0,
     {{"ok", false}, {"job_error", "cannot create output"}}},
    {"missing_output_folder",
     fx::video_audio_mp4,
     named("missing/out.mkv"),
     0,
     {{"ok", false},
      {"job_error", "cannot open output file"},
      {"reason", "No such file or directory"},
      {"format", "matroska"}}},
    {"existing_output_replaced", fx::video_audio_mp4,
     [](const std::string &folder, const std::string &) {
         fx::write_file(folder + "/old.mkv", "old");
         return folder + "/old.mkv";
     },
     0, copied("matroska", {})},
    {"no_audio_allowed", fx::video_only_mp4, named("out.mkv"), HUSHREEL_ALLOW_NO_AUDIO, copied("matroska", {})},
    // Every start refusal but BUSY and THREAD, which a plan never gives.
    {"unknown_option", fx::video_audio_mp4, named("out.mkv"), 64u, refused(HUSHREEL_ERR_ARGS)},
    {"output_path_too_long", fx::video_audio_mp4,
     [](const std::string &folder, const std::string &) { return folder + "/" + std::string(1199, 'x') + ".mkv"; }, 0,
     refused(HUSHREEL_ERR_ARGS)},
    {"many_file_output", fx::video_audio_mp4, named("out.m3u8"), 0, refused(HUSHREEL_ERR_ARGS)},
    {"output_is_a_folder", fx::video_audio_mp4,
     [](const std::string &folder, const std::string &) {
         const std::string inner = folder + "/inner.mkv";
         (void)mkdir(inner.c_str(), 0755);
         return inner;
     },
     0, refused(HUSHREEL_ERR_ARGS)},
    {"output_is_a_fifo", fx::video_audio_mp4,
     [](const std::string &folder, const std::string &) {
         const std::string fifo = folder + "/fifo.mkv";
         (void)mkfifo(fifo.c_str(), 0644);
         return fifo;
     },
     0, refused(HUSHREEL_ERR_ARGS)},
    {"output_is_the_input", fx::video_audio_mp4, [](const std::string &, const std::string &in) { return in; }, 0,
     refused(HUSHREEL_ERR_ARGS)},
    {"missing_input", [] { return fx::path("plan_missing.mp4"); }, named("out.mkv"), 0,
     refused_input("No such file or directory")},
    // Opened without waiting for a writer, and refused before libavformat
    // sees it.
    {"fifo_input",
     [] {
         const std::string fifo = fx::path("plan_input.fifo");
         (void)mkfifo(fifo.c_str(), 0644);
         return fifo;
     },
     named("out.mkv"), 0, refused_input(nullptr)},
    {"text_input", [] { return fx::write_text("plan_words.mp4", "no media here\n"); }, named("out.mkv"), 0,
     refused_input("Invalid data found when processing input")},
    {"audio_only_input", fx::audio_only_m4a, named("out.mkv"), 0, refused(HUSHREEL_ERR_NO_VIDEO)},
    {"video_only_input", fx::video_only_mp4, named("out.mkv"), 0, refused(HUSHREEL_ERR_NO_AUDIO)},
};

struct Plan : ::testing::TestWithParam<plan_case> {
    void TearDown() override { fx::free_all(); }
};

TEST_P(Plan, IsWhatTheJobDoes) {
    const plan_case &c = GetParam();
    const std::string folder = fx::path(std::string("plan_") + c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string in = c.input();
    const std::string out = c.output(folder, in);
    const std::string before = listing(folder) + listing(folder_of(out));
    const std::string content_before = content_of(out);

    const json plan = fx::parse(hushreel_plan(in.c_str(), out.c_str(), c.options));
    EXPECT_EQ(listing(folder) + listing(folder_of(out)), before) << "the plan changed the output's folder";
    EXPECT_EQ(content_of(out), content_before);
    for (const auto &[key, value] : c.expected.items()) // null: the member is absent
        EXPECT_EQ(plan.contains(key) ? plan[key] : json(), value) << key << " in " << plan.dump();
    if (plan.value("ok", false)) {
        ASSERT_TRUE(plan["streams"].is_array());
        EXPECT_EQ(plan["streams"].size(), fx::ffprobe(in)["streams"].size());
    }
    expect_job_as_planned(plan, in, out, c.options, c.added);
}

INSTANTIATE_TEST_SUITE_P(Cases, Plan, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<plan_case> &info) { return info.param.name; });

// The streams of an ok plan, each with the probe's type and codec and the
// job's action.
TEST(PlanReport, ListsEveryStreamWithItsAction) {
    const std::string in = fx::mixed_mov();
    const std::string out = fx::path("plan_actions.mp4");
    const json plan = fx::parse(hushreel_plan(in.c_str(), out.c_str(), DROP));
    const json expected = json::parse(R"([
        {"index":0,"type":"video","codec":"mpeg2video","action":"copy"},
        {"index":1,"type":"audio","codec":"aac","action":"remove"},
        {"index":2,"type":"subtitle","codec":"mov_text","action":"copy"},
        {"index":3,"type":"audio","codec":"aac","action":"remove"},
        {"index":4,"type":"other","codec":"none","action":"leave_out"}])");
    EXPECT_EQ(plan["streams"], expected) << plan.dump();
    const json probe = fx::parse(hushreel_probe(in.c_str()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(plan["streams"][i]["type"], probe["streams"][i]["type"]);
        EXPECT_EQ(plan["streams"][i]["codec"], probe["streams"][i]["codec"]);
    }
    EXPECT_FALSE(fx::exists(out));
}

// A plan's text is its own: a probe between two plans leaves it, and each
// plan call rewrites the one buffer.
TEST(PlanReport, HasItsOwnStorage) {
    const std::string in = fx::video_audio_mp4();
    const std::string out = fx::path("plan_storage.mkv");
    const char *first = hushreel_plan(in.c_str(), out.c_str(), 0);
    const std::string text = first;
    (void)hushreel_probe(in.c_str());
    EXPECT_EQ(std::string(first), text);
    EXPECT_EQ(hushreel_plan(nullptr, out.c_str(), 0), first);
    EXPECT_EQ(fx::parse(first), refused(HUSHREEL_ERR_ARGS));
}

// Slots do not enter a plan: with all four taken it still plans what a job
// would do once one is free, while the start says BUSY; another unfreed
// job's output is refused by both.
TEST(PlanReport, IgnoresBusySlotsButNotOtherJobsOutputs) {
    const std::string in = fx::small_mkv();
    std::vector<std::string> outs;
    for (int i = 0; i < 4; ++i) {
        outs.push_back(fx::path("plan_busy_" + std::to_string(i) + ".mkv"));
        ASSERT_GE(hushreel_start(in.c_str(), outs.back().c_str()), 0);
    }
    const std::string free_out = fx::path("plan_busy_free.mkv");
    EXPECT_EQ(fx::parse(hushreel_plan(in.c_str(), free_out.c_str(), 0)).value("ok", false), true);
    EXPECT_EQ(hushreel_start(in.c_str(), free_out.c_str()), HUSHREEL_ERR_BUSY);
    EXPECT_EQ(fx::parse(hushreel_plan(in.c_str(), outs[2].c_str(), 0)), refused(HUSHREEL_ERR_ARGS));
    fx::free_all();
    EXPECT_FALSE(fx::exists(free_out));
}

// An input with video and no audio is refused unless the option allows it;
// then the job copies it as ffmpeg's own copy does.
TEST(NoAudioOption, CopiesAVideoOnlyInputAsFfmpegDoes) {
    const std::string in = fx::video_only_mp4();
    const std::string out = fx::path("no_audio_copy.mkv");
    EXPECT_EQ(hushreel_start_with(in.c_str(), out.c_str(), 0), HUSHREEL_ERR_NO_AUDIO);
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_ALLOW_NO_AUDIO);
    ASSERT_GE(id, 0);
    const json ours = fx::probe_done_output(id, out);
    const std::string oracle = fx::make("no_audio_oracle.mkv", "-i " + fx::quote(in) +
                                                                   " -map 0 -map -0:a -map_metadata -1"
                                                                   " -map_chapters -1 -c copy");
    const json theirs = fx::ffprobe(oracle);
    ASSERT_EQ(ours["streams"].size(), theirs["streams"].size());
    for (size_t i = 0; i < ours["streams"].size(); ++i)
        for (const char *key : {"codec_name", "codec_type", "width", "height", "r_frame_rate"})
            EXPECT_EQ(ours["streams"][i][key], theirs["streams"][i][key]) << key;
    EXPECT_EQ(fx::stream_hashes(out), fx::stream_hashes(oracle));
    EXPECT_EQ(fx::stream_hashes(out), fx::stream_hashes(in));
}

// A copy without a single packet: done with a header-only file by default,
// failed with FAIL_EMPTY, which leaves an existing output as it was.
TEST(FailEmptyOption, AJobThatCopiesNoPacketFailsAndReplacesNothing) {
    const std::string in = header_only_avi();
    const std::string plain_out = fx::path("empty_plain.ts");
    const int32_t plain = hushreel_start_with(in.c_str(), plain_out.c_str(), 0);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(fx::wait_final(plain), HUSHREEL_STATE_DONE) << hushreel_result(plain);
    EXPECT_EQ(fx::parse(hushreel_result(plain)).value("packets_written", -1), 0);
    hushreel_free(plain);
    EXPECT_TRUE(fx::exists(plain_out));

    const std::string folder = fx::path("empty_fails");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string out = fx::write_text("empty_fails/kept.ts", "the file that was here\n");
    const std::string names_before = names_in(folder);
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_FAIL_EMPTY);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED) << hushreel_result(id);
    EXPECT_EQ(fx::parse(hushreel_result(id)), json::parse(R"({"state":5,"ok":false,"error":"no packet copied"})"));
    hushreel_free(id);
    EXPECT_EQ(fx::read_file(out), "the file that was here\n");
    EXPECT_EQ(names_in(folder), names_before);

    // A job that copies packets is not affected.
    const std::string full_out = fx::path("empty_fails/full.mkv");
    const int32_t full = hushreel_start_with(fx::video_audio_mp4().c_str(), full_out.c_str(), HUSHREEL_FAIL_EMPTY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(fx::probe_done_output(full, full_out)["streams"].size(), 1u);
}

TEST(Errstr, GivesEachStartCodeItsTextAndOthersUnknownCode) {
    const int32_t codes[] = {HUSHREEL_ERR_ARGS,   HUSHREEL_ERR_BUSY,     HUSHREEL_ERR_OPEN,
                             HUSHREEL_ERR_THREAD, HUSHREEL_ERR_NO_VIDEO, HUSHREEL_ERR_NO_AUDIO};
    std::vector<std::string> texts;
    for (const int32_t code : codes) {
        const std::string text = hushreel_errstr(code);
        EXPECT_NE(text, "unknown code") << code;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
        texts.push_back(text);
    }
    EXPECT_STREQ(hushreel_errstr(HUSHREEL_ERR_BUSY), "all four job slots are in use");
    for (const int32_t other : {0, 1, -6, -8, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(hushreel_errstr(other), "unknown code") << other;
}

} // namespace
