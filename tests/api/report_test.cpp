// Progress and result reports of real jobs, checked against the files on
// disk and against ffprobe.
#include <gtest/gtest.h>
#include <hushreel.h>

#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "fixtures.h"
#include "job.h"

namespace {

using nlohmann::json;

// Runs real jobs through the library's C interface and holds the JSON of hushreel_progress() and
// hushreel_result() against figures got independently from ffprobe and the file system. A typical
// test starts a job with start_or_fail(), waits with fx::wait_final(), and reads both reports
// before hushreel_free(), since a freed id gets just the text below. Many checks compare raw text
// rather than parsed JSON, because member order, escapes and printed digits are part of what is
// tested. The last test runs each job twice, once through each start function, and compares the
// two results as text.
const std::string BAD_ID = "{\"error\":\"bad id\"}";

class Report : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT leaves a test before its own hushreel_free().
    void TearDown() override { fx::free_all(); }
};

// The input's duration in milliseconds from ffprobe's six-decimal seconds,
// truncated on its digits.
int64_t ffprobe_duration_ms(const std::string &file) {
    const json probe = fx::ffprobe(file);
    // An input without a known duration counts as 0 ms.
    if (probe.is_null() || !probe["format"].contains("duration")) return 0;
    const std::string text = probe["format"]["duration"];
    const size_t point = text.find('.');
    // Cutting the digits avoids floating-point rounding: "1.999600" gives "1" and "999", so 1999
    // and not 2000. Without a point the fraction is empty, and the padding below makes it "000".
    std::string millis = point == std::string::npos ? "" : text.substr(point + 1, 3);
    millis.resize(3, '0');
    return std::stoll(text.substr(0, point)) * 1000 + std::stoll(millis);
}

// Packets of the input's non-audio streams, as ffprobe's demuxer counts them.
int64_t ffprobe_kept_packets(const std::string &file) {
    // Counting packets makes ffprobe read the whole file, so the figure comes from the packets
    // themselves and not from a header.
    const json probe = json::parse(fx::run("ffprobe -v error -count_packets -show_entries "
                                           "stream=codec_type,nb_read_packets -of json " +
                                           fx::quote(file)));
    int64_t packets = 0;
    for (const json &st : probe["streams"]) {
        // ffprobe prints this count as a JSON string, hence the conversion. Audio is skipped
        // because the jobs here drop it.
        if (st["codec_type"] != "audio") packets += std::stoll(st["nb_read_packets"].get<std::string>());
    }
    return packets;
}

// The "percent" text as printed; a parsed number would hide its digits.
std::string raw_percent(const std::string &progress) {
    // 10 is the length of "percent": with its quotes and colon. The value ends at the next comma,
    // so the member must not be the last one; a decimal comma would also end it, turning 50,0 into
    // 50.
    const size_t start = progress.find("\"percent\":") + 10;
    return progress.substr(start, progress.find(',', start) - start);
}

// A tiny MP4 whose copy without audio is larger as MPEG-TS than the input.
std::string small_mp4() {
    // Small frames and very low-rate audio make this work: MPEG-TS pads its data into 188-byte
    // packets, and that overhead outweighs the little audio that is dropped.
    return fx::make("small.mp4", "-f lavfi -i testsrc=size=32x32:rate=25:duration=1 "
                                 "-f lavfi -i sine=duration=1:sample_rate=8000 -c:v mpeg4 -c:a aac -b:a 8k -ac 1");
}

// Records a failure but still returns the id, as gtest's ASSERT macros need a function returning
// void. Callers therefore repeat the check with ASSERT_GE, to stop before they use a negative id.
int32_t start_or_fail(const std::string &in, const std::string &out) {
    const int32_t id = hushreel_start(in.c_str(), out.c_str());
    EXPECT_GE(id, 0) << "start " << in << " -> " << out;
    return id;
}

TEST_F(Report, InvalidIdsGetTheBadIdReply) {
    const int32_t freed = start_or_fail(fx::video_audio_mp4(), fx::path("freed.mkv"));
    ASSERT_GE(freed, 0);
    fx::wait_final(freed);
    hushreel_free(freed);
    // Beside negative and extreme values the list has an id that was valid a moment ago, so
    // freeing a job must make its id unknown at once.
    for (const int32_t id : {-1, 4, INT32_MIN, INT32_MAX, 3, freed}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(hushreel_progress(id), BAD_ID);
        EXPECT_EQ(hushreel_result(id), BAD_ID);
        EXPECT_EQ(json::parse(hushreel_result(id)), (json{{"error", "bad id"}}));
    }
}

TEST_F(Report, DoneJobMatchesTheFilesOnDisk) {
    const struct {
        std::string in;
        std::string out;
        bool output_larger;
    } cases[] = {
        {fx::video_audio_mkv(), fx::path("done.mkv"), false},
        {small_mp4(), fx::path("done_larger.ts"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const int32_t id = start_or_fail(c.in, c.out);
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);

        const char *result_text = hushreel_result(id);
        const json result = json::parse(result_text);
        const int64_t in_size = fx::size_of(c.in);
        const int64_t out_size = fx::size_of(c.out);
        ASSERT_GT(out_size, 0);
        // Keeps the two rows on different sides of the bytes_saved rule. If an encoder change
        // shifted the sizes, both could otherwise end up testing the same branch unnoticed.
        ASSERT_EQ(out_size > in_size, c.output_larger) << "fixture sizes " << in_size << " / " << out_size;
        // The bare number pins what a reader of the JSON sees, apart from the constant's name.
        EXPECT_EQ(result["state"], 3);
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["out_path"], c.out);
        EXPECT_EQ(result["out_size_bytes"], out_size);
        EXPECT_EQ(result["in_size_bytes"], in_size);
        // The saving is never negative: 1000 bytes in and 800 out give 200, while 1000 in and 1300
        // out give 0.
        EXPECT_EQ(result["bytes_saved"], out_size < in_size ? in_size - out_size : 0);
        EXPECT_EQ(result["duration_ms"], ffprobe_duration_ms(c.in));
        EXPECT_EQ(result["packets_written"], ffprobe_kept_packets(c.in));
        EXPECT_GE(result["elapsed_ms"].get<int64_t>(), 0);
        // The nine members checked above are the whole object, so adding one to the result means
        // changing this count too.
        EXPECT_EQ(result.size(), 9u);

        const char *progress_text = hushreel_progress(id);
        const json progress = json::parse(progress_text);
        EXPECT_EQ(progress["state"], 3);
        EXPECT_EQ(raw_percent(progress_text), "100.0");
        EXPECT_EQ(progress["total_ms"], result["duration_ms"]);
        EXPECT_EQ(progress["packets"], result["packets_written"]);

        // Each report keeps its own buffer, rewritten in place with the
        // same final text.
        const std::string first_result = result_text;
        // With two plain char pointers EXPECT_EQ compares addresses, not text, so this and the
        // next line check that the buffer stays the same. The text is compared below through
        // first_result, a copy taken before these calls rewrite the buffer.
        EXPECT_EQ(hushreel_result(id), result_text);
        EXPECT_EQ(hushreel_progress(id), progress_text);
        EXPECT_NE(static_cast<const void *>(result_text), static_cast<const void *>(progress_text));
        EXPECT_EQ(first_result, hushreel_result(id));
        hushreel_free(id);
    }
}

TEST_F(Report, FailedJobGivesTheErrorForm) {
    // A regular file used as a folder makes opening the output fail for a cause the system has
    // words for.
    const std::string not_a_folder = fx::write_text("plain.txt", "x");
    const struct {
        std::string out;
        const char *error;
        const char *reason; // the system's words for the cause; null where there is none
    } cases[] = {
        {not_a_folder + "/out.mkv", "cannot open output file", "Not a directory"},
        {fx::path("out.unknownext"), "cannot create output", "Muxer not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const int32_t id = start_or_fail(fx::video_audio_mp4(), c.out);
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED);
        const std::string text = hushreel_result(id);
        // A null reason leaves the member out of the expected text altogether, rather than
        // expecting an empty one.
        const std::string reason = c.reason ? ",\"reason\":\"" + std::string(c.reason) + "\"" : "";
        // Comparing the whole text also proves that a failed job reports no sizes, duration or
        // packet count.
        EXPECT_EQ(text, "{\"state\":5,\"ok\":false,\"error\":\"" + std::string(c.error) + "\"" + reason + "}");
        EXPECT_EQ(json::parse(text)["error"], c.error);
        EXPECT_EQ(json::parse(hushreel_progress(id))["state"], 5);
        EXPECT_FALSE(fx::exists(c.out));
        hushreel_free(id);
    }
}

TEST_F(Report, CancelledJobGivesTheFullFormNotOk) {
    // The input must be long enough for the cancel to land before the copy ends; a job that
    // finished first would be done, and the wait below would fail the test.
    const std::string in = fx::long_mkv();
    const std::string out = fx::path("cancelled.mkv");
    const int32_t id = start_or_fail(in, out);
    ASSERT_GE(id, 0);
    hushreel_cancel(id);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_CANCELLED);

    const json result = json::parse(hushreel_result(id));
    const std::string progress_text = hushreel_progress(id);
    const json progress = json::parse(progress_text);
    EXPECT_EQ(result["state"], 4);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["out_path"], out);
    EXPECT_EQ(result["out_size_bytes"], 0);
    EXPECT_EQ(result["elapsed_ms"], 0);
    EXPECT_EQ(result["in_size_bytes"], fx::size_of(in));
    EXPECT_EQ(result["bytes_saved"], 0); // nothing was saved: there is no output
    EXPECT_EQ(result["duration_ms"], ffprobe_duration_ms(in));
    // How far the job got depends on timing, so the two reports are checked against each other,
    // and below only against an upper limit.
    EXPECT_EQ(result["packets_written"], progress["packets"]);
    EXPECT_LT(result["packets_written"].get<int64_t>(), ffprobe_kept_packets(in));
    EXPECT_EQ(progress["state"], 4);
    // The percentage the job had reached, not a forced 100.0.
    const double expected = progress["processed_ms"].get<double>() * 100.0 / progress["total_ms"].get<double>();
    // The report prints one decimal, so rounding may move it by half of the last digit: 3.27 is
    // printed as 3.3.
    EXPECT_NEAR(std::stod(raw_percent(progress_text)), expected, 0.05);
    EXPECT_LT(expected, 100.0);
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(Report, OutputPathIsEscapedAndKeepsControlBytes) {
    // The point after \x01 ends the hex escape; a hex digit there would be read as part of it.
    const std::string out = fx::path("q\"b\\s\tt\x01.mkv");
    const int32_t id = start_or_fail(fx::video_audio_mp4(), out);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    const std::string text = hushreel_result(id);
    EXPECT_NE(text.find("\"out_path\":\"" + fx::scratch() + "/q\\\"b\\\\s\\u0009t\\u0001.mkv\""), std::string::npos)
        << text;
    // JSON forbids raw control characters inside strings.
    EXPECT_EQ(text.find('\t'), std::string::npos);
    const json result = json::parse(text);
    // The reported path names the file that was written.
    EXPECT_EQ(result["out_path"], out);
    EXPECT_EQ(result["out_size_bytes"], fx::size_of(out));
}

// Polls a job that runs long enough to be seen running: its figures never go
// backwards, and a report that shows the job done shows 100.0.
TEST_F(Report, ProgressNeverGoesBackwards) {
    const std::string in = fx::long_mkv();
    const int32_t id = start_or_fail(in, fx::path("polled.mkv"));
    ASSERT_GE(id, 0);
    const int64_t duration_ms = ffprobe_duration_ms(in);
    // Starts at the lowest values, so the first report goes through the same comparisons as the
    // later ones.
    json last = {{"state", 0}, {"percent", 0.0}, {"processed_ms", 0}, {"total_ms", 0}, {"packets", 0}};
    int reports = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (last["state"] != 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "job did not finish";
        const std::string text = hushreel_progress(id);
        const json now = json::parse(text);
        ++reports;
        // A failed or cancelled job would never reach state 3, so it ends the test here instead of
        // polling until the deadline.
        ASSERT_TRUE(now["state"] == 0 || now["state"] == 2 || now["state"] == 3) << text;
        EXPECT_GE(now["state"], last["state"]) << text;
        EXPECT_GE(now["percent"], last["percent"]) << text;
        EXPECT_LE(now["percent"], 100.0) << text;
        EXPECT_GE(now["processed_ms"], last["processed_ms"]) << text;
        EXPECT_GE(now["packets"], last["packets"]) << text;
        // 0 stands for a total not known yet; once there is one, it must be the final figure.
        if (now["total_ms"] != 0) EXPECT_EQ(now["total_ms"], duration_ms) << text;
        if (now["state"] == 3) EXPECT_EQ(raw_percent(text), "100.0") << text;
        if (now["state"] == 0) EXPECT_EQ(now["packets"], 0) << text;
        last = now;
    }
    EXPECT_EQ(last["packets"], ffprobe_kept_packets(in));
    // The number shows how much was really observed: 1 would mean the loop saw just the finished
    // job, which the checks above let pass.
    std::printf("%d progress reports polled\n", reports);
}

// A capture whose timestamps start ten hours in counts its progress from its
// own start: the last packet's time is within the duration, not ten hours on.
TEST_F(Report, ProgressCountsFromTheInputsStart) {
    const std::string in = fx::make("ten_hours_in.ts", "-f lavfi -i testsrc=size=32x32:rate=25:duration=2 "
                                                       "-f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac "
                                                       "-output_ts_offset 36000");
    const int32_t id = start_or_fail(in, fx::path("ten_hours_in.mp4"));
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    const json progress = json::parse(hushreel_progress(id));
    // At 25 frames a second the last of 50 frames starts at about 1960 ms. Counted from zero
    // instead of from the input's start, it would be about 36001960.
    EXPECT_GT(progress["processed_ms"], 1800) << progress;
    EXPECT_LE(progress["processed_ms"], progress["total_ms"]) << progress;
    hushreel_free(id);
}

// A host program that runs under a decimal-comma locale still gets JSON.
TEST_F(Report, DecimalCommaLocaleStillGivesJson) {
    // Fixtures and inputs first: nothing else runs while the locale changes.
    const std::string in = fx::video_audio_mkv();
    // Restores the process-wide locale and LOCPATH on every way out of the test, including the
    // skip and a failed ASSERT.
    struct locale_guard {
        std::string old_locpath;
        bool had_locpath = false;
        locale_guard() {
            if (const char *old = std::getenv("LOCPATH")) {
                // Copied because the setenv() below may invalidate the pointer. The flag tells a
                // variable set to an empty string from one that was not set, so each is restored
                // as it was.
                old_locpath = old;
                had_locpath = true;
            }
            const std::string locales =
                old_locpath.empty() ? HUSHREEL_TEST_LOCALES : HUSHREEL_TEST_LOCALES ":" + old_locpath;
            // Must happen before setlocale(), which looks for locales here. The test's folder
            // comes first and any earlier path stays behind it.
            setenv("LOCPATH", locales.c_str(), 1);
        }
        ~locale_guard() {
            std::setlocale(LC_ALL, "C");
            if (had_locpath)
                setenv("LOCPATH", old_locpath.c_str(), 1);
            else
                unsetenv("LOCPATH");
        }
    } guard;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "locale de_DE.UTF-8 not available: scripts/test generates it in " HUSHREEL_TEST_LOCALES;
    }
    char comma[8];
    std::snprintf(comma, sizeof comma, "%.1f", 0.5);
    // Without this check the test could pass with points printed all along, proving nothing.
    ASSERT_STREQ(comma, "0,5") << "locale is not in effect";

    const std::string probe = hushreel_probe(in.c_str());
    // The text is searched as well as parsed, since the three printed decimals are lost in a
    // parsed number.
    EXPECT_NE(probe.find("\"fps\":25.000,"), std::string::npos) << probe;
    EXPECT_EQ(json::parse(probe)["streams"][0]["fps"], 25.0);

    const int32_t id = start_or_fail(in, fx::path("locale.mkv"));
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    const std::string progress = hushreel_progress(id);
    // A decimal comma would give "100" here, as raw_percent() stops at the first comma.
    EXPECT_EQ(raw_percent(progress), "100.0");
    EXPECT_EQ(json::parse(progress)["percent"], 100.0);
    EXPECT_EQ(json::parse(hushreel_result(id))["ok"], true);
    hushreel_free(id);
}

// The result with the timing figure (and for a cancelled job the count it
// reached, which depends on when the cancel lands) replaced by -1.
std::string without_timing(std::string text, bool cancelled) {
    // These values differ from run to run, and the results are compared as text. The pattern takes
    // digits only, so a negative value would stay visible.
    text = std::regex_replace(text, std::regex("\"elapsed_ms\":[0-9]+"), "\"elapsed_ms\":-1");
    if (cancelled) text = std::regex_replace(text, std::regex("\"packets_written\":[0-9]+"), "\"packets_written\":-1");
    return text;
}

// The result of a job as hushreel_start() or hushreel_start_with(…, 0)
// started it, once it is final.
std::string final_result(const std::string &in, const std::string &out, bool with_options, bool cancel) {
    const int32_t id =
        with_options ? hushreel_start_with(in.c_str(), out.c_str(), 0) : hushreel_start(in.c_str(), out.c_str());
    EXPECT_GE(id, 0) << in << " -> " << out;
    // The caller takes an empty text as a failed start.
    if (id < 0) return "";
    if (cancel) hushreel_cancel(id);
    fx::wait_final(id);
    // The text is copied into a string here, before the job is freed.
    const std::string result = without_timing(hushreel_result(id), cancel);
    hushreel_free(id);
    return result;
}

// Options 0 make hushreel_start()'s job; its result adds "dropped_streams"
// in every state but failed, and "refused_stream" where the header refused a
// stream. Nothing else differs, so a caller may rely on either form.
TEST_F(Report, StartWithNoOptionsAddsOnlyItsTwoMembers) {
    const std::string srt = fx::write_text("report_subs.srt", "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n");
    // The maps make video stream 0, audio 1 and subtitles 2. The refused stream is reported by its
    // input number: 2, although dropping the audio makes it the second stream of the output.
    const std::string subtitled =
        fx::make("report_subs.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 "
                                    "-i " +
                                        fx::quote(srt) + " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac -c:s srt");
    const std::string not_a_folder = fx::write_text("report_plain.txt", "x");
    const struct {
        const char *name;
        std::string in;
        std::string out;
        bool cancel;
        int32_t state;
        const char *added; // what start_with's result has before the closing brace
    } cases[] = {
        {"done", fx::video_audio_mkv(), fx::path("either_done.mkv"), false, HUSHREEL_STATE_DONE,
         ",\"dropped_streams\":[]"},
        {"cancelled", fx::long_mkv(), fx::path("either_cancelled.mkv"), true, HUSHREEL_STATE_CANCELLED,
         ",\"dropped_streams\":[]"},
        {"refused stream", subtitled, fx::path("either_refused.mp4"), false, HUSHREEL_STATE_FAILED,
         ",\"refused_stream\":2,\"refused_codec\":\"subrip\",\"format\":\"mp4\""},
        {"no output folder", fx::video_audio_mp4(), not_a_folder + "/either.mkv", false, HUSHREEL_STATE_FAILED, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both runs write to the same path, one after the other, because out_path is part of the
        // compared text.
        const std::string plain = final_result(c.in, c.out, false, c.cancel);
        const std::string with_options = final_result(c.in, c.out, true, c.cancel);
        // Parsing an empty text would throw, so a failed start stops here.
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(json::parse(plain)["state"], c.state) << plain;
        // Takes off the closing brace, appends the extra members and closes again: {...} becomes
        // {...,"dropped_streams":[]}. Where nothing is added the two texts must be identical.
        EXPECT_EQ(with_options, plain.substr(0, plain.size() - 1) + c.added + "}");
    }
}

} // namespace
