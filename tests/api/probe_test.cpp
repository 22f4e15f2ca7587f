// The media probe, checked against ffprobe's own report on the same files.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using nlohmann::json;

const char *const SUBTITLE_SRT = "1\n00:00:00,000 --> 00:00:00,500\nhello\n";

// Video, two PCM audio streams whose per-stream byte terms both have a
// fraction of .75 over the 1030 ms container, and a subtitle stream.
std::string two_audio_mkv() {
    const std::string srt = fx::write_text("probe.srt", SUBTITLE_SRT);
    return fx::make("two_audio.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                                     "-f lavfi -i sine=frequency=440:duration=1.03:sample_rate=11025 "
                                     "-f lavfi -i sine=frequency=880:duration=1.03:sample_rate=11025 -i " +
                                         fx::quote(srt) +
                                         " -map 0:v -map 1:a -map 2:a -map 3:s -c:v mpeg4 -c:a pcm_u8 -c:s srt");
}

// Video and an attached text file.
std::string attachment_mkv() {
    const std::string note = fx::write_text("note.txt", "hello\n");
    return fx::make("attachment.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 -attach " +
                                          fx::quote(note) + " -metadata:s:t mimetype=text/plain");
}

// Video and a timecode data track.
std::string timecode_mov() {
    return fx::make("timecode.mov", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 "
                                    "-timecode 01:00:00:00");
}

// Matroska written to a pipe has no duration; with an MPEG-2 video stream
// libavformat does not estimate one from the bit rates either, though both
// audio streams have one.
std::string no_duration_mkv() {
    const std::string file = fx::path("no_duration.mkv");
    int status = 0;
    const std::string log =
        fx::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
                "-f lavfi -i sine=duration=1:sample_rate=11025 -f lavfi -i sine=duration=1:sample_rate=8000 "
                "-map 0 -map 1 -map 2 -c:v mpeg2video -c:a pcm_u8 -f matroska - 2>&1 > " +
                    fx::quote(file),
                &status);
    EXPECT_EQ(status, 0) << log;
    return file;
}

// An ffmetadata file: libavformat opens it, and it holds no stream.
std::string no_streams_txt() {
    return fx::write_text("no_streams.txt",
                          ";FFMETADATA1\ntitle=x\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=c\n");
}

// Many short audio streams: more entries than the report lists. Copying one
// tiny WAV stream many times is far cheaper than encoding each.
std::string many_streams_mkv(int count) {
    const std::string wav = fx::make("tiny.wav", "-f lavfi -i sine=duration=0.05:sample_rate=8000 -c:a pcm_u8");
    std::string maps;
    for (int i = 0; i < count; ++i)
        maps += " -map 0:a";
    return fx::make("many.mkv", "-i " + fx::quote(wav) + maps + " -c copy");
}

// ffprobe prints the container duration in seconds with six decimals;
// milliseconds are taken from its digits, truncated, so no rounding of a
// binary fraction comes in. 0 when ffprobe shows no duration.
int64_t duration_ms_of(const json &probe) {
    const json &format = probe["format"];
    if (!format.contains("duration")) return 0;
    const std::string text = format["duration"];
    const size_t point = text.find('.');
    std::string millis = point == std::string::npos ? "" : text.substr(point + 1, 3);
    millis.resize(3, '0');
    return std::stoll(text.substr(0, point)) * 1000 + std::stoll(millis);
}

int64_t optional_int(const json &object, const char *key) {
    if (!object.contains(key)) return 0;
    const json &value = object[key];
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<int64_t>();
}

std::string type_word(const std::string &codec_type) {
    if (codec_type == "video" || codec_type == "audio" || codec_type == "subtitle") return codec_type;
    return "other";
}

std::string fps_text(const std::string &rate) {
    const size_t slash = rate.find('/');
    const double num = std::stod(rate.substr(0, slash));
    const double den = std::stod(rate.substr(slash + 1));
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", den > 0 ? num / den : 0.0);
    return text;
}

// The "fps" texts as printed, in order: a parsed number would hide the
// number of decimals.
std::vector<std::string> raw_fps(const std::string &report) {
    static const std::regex fps("\"fps\":([^,}]*)");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), fps); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

struct audio_figures {
    int tracks = 0;
    int64_t estimate = 0; // sum of the per-stream terms, each truncated
    int64_t untruncated_sum_bits = 0;
};

audio_figures audio_of(const json &probe) {
    audio_figures a;
    const int64_t duration = duration_ms_of(probe);
    for (const json &st : probe["streams"]) {
        if (st["codec_type"] != "audio") continue;
        ++a.tracks;
        const int64_t bit_rate = optional_int(st, "bit_rate");
        if (duration > 0 && bit_rate > 0) {
            a.estimate += bit_rate * duration / 8000;
            a.untruncated_sum_bits += bit_rate * duration;
        }
    }
    return a;
}

// Checks the listed entries (all of them, or the first `listed`) against
// ffprobe's streams.
void expect_entries_match(const std::string &report_text, const json &report, const json &probe) {
    const json &streams = report["streams"];
    const std::vector<std::string> fps = raw_fps(report_text);
    ASSERT_EQ(fps.size(), streams.size());
    ASSERT_LE(streams.size(), probe["streams"].size());
    for (size_t i = 0; i < streams.size(); ++i) {
        const json &entry = streams[i];
        const json &st = probe["streams"][i];
        SCOPED_TRACE("stream " + std::to_string(i));
        EXPECT_EQ(entry["index"], st["index"]);
        EXPECT_EQ(entry["type"], type_word(st["codec_type"]));
        EXPECT_EQ(entry["codec"], st.contains("codec_name") ? st["codec_name"].get<std::string>() : "none");
        EXPECT_EQ(entry["width"], optional_int(st, "width"));
        EXPECT_EQ(entry["height"], optional_int(st, "height"));
        EXPECT_EQ(fps[i], fps_text(st["avg_frame_rate"]));
        EXPECT_EQ(entry["bitrate"], optional_int(st, "bit_rate"));
        EXPECT_EQ(entry.size(), 7u);
    }
}

// Checks a whole success report against ffprobe; returns the parsed report.
json expect_report_matches(const std::string &file) {
    const std::string text = hushreel_probe(file.c_str());
    const json probe = fx::ffprobe(file);
    EXPECT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
    const json report = json::parse(text);
    if (probe.is_null()) return report;
    const audio_figures audio = audio_of(probe);
    EXPECT_EQ(report["ok"], true) << text;
    EXPECT_EQ(report["duration_ms"], duration_ms_of(probe));
    EXPECT_EQ(report["format"], probe["format"]["format_name"]);
    EXPECT_EQ(report["size_bytes"], fx::size_of(file));
    EXPECT_EQ(report["audio_tracks"], audio.tracks);
    EXPECT_EQ(report["audio_bytes_estimate"], audio.estimate);
    EXPECT_EQ(report.size(), 7u);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    expect_entries_match(text, report, probe);
    return report;
}

std::vector<std::string> types_of(const json &report) {
    std::vector<std::string> types;
    for (const json &entry : report["streams"])
        types.push_back(entry["type"]);
    return types;
}

TEST(Probe, FailureReplies) {
    const std::string missing_text = "{\"ok\":false,\"error\":\"open: " + std::string(std::strerror(ENOENT)) + "\"}";
    // A real file behind a protocol prefix: only the file protocol is used,
    // so the whole text is taken as a file name, which does not exist.
    const std::string concat = "concat:" + two_audio_mkv() + "|" + two_audio_mkv();
    const struct {
        const char *name;
        const char *path;
        std::string expected;
    } cases[] = {
        {"null path", nullptr, "{\"ok\":false,\"error\":\"empty path\"}"},
        {"empty path", "", "{\"ok\":false,\"error\":\"empty path\"}"},
        {"missing file", "/nonexistent-hushreel/none.mkv", missing_text},
        {"http URL", "http://127.0.0.1:9/clip.mkv", missing_text},
        {"concat of a real file", concat.c_str(), missing_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = hushreel_probe(c.path);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(json::parse(text)["ok"], false);
    }
}

// Relative names that look like URLs name files: the probe reports on the
// file itself.
TEST(Probe, UrlLikeNamesAreLocalFiles) {
    const std::string source = two_audio_mkv();
    fx::run("mkdir -p " + fx::quote(fx::path("http:")) + " && cp " + fx::quote(source) + " " +
            fx::quote(fx::path("http:/clip.mkv")) + " && cp " + fx::quote(source) + " " +
            fx::quote(fx::path("concat:clip.mkv")));
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(fx::scratch().c_str()), 0);
    for (const char *name : {"http:/clip.mkv", "concat:clip.mkv"}) {
        SCOPED_TRACE(name);
        const json report = json::parse(hushreel_probe(name));
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["size_bytes"], fx::size_of(source));
        EXPECT_EQ(report["audio_tracks"], 2);
    }
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(Probe, VideoWithTwoAudioStreamsAndSubtitles) {
    const std::string file = two_audio_mkv();
    const json report = expect_report_matches(file);
    EXPECT_EQ(types_of(report), (std::vector<std::string>{"video", "audio", "audio", "subtitle"}));
    EXPECT_EQ(report["audio_tracks"], 2);
    // The fixture only proves per-stream truncation if it differs from
    // truncating the sum.
    const audio_figures audio = audio_of(fx::ffprobe(file));
    EXPECT_NE(audio.estimate, audio.untruncated_sum_bits / 8000) << "fixture no longer shows per-stream truncation";
}

TEST(Probe, DataAndAttachmentStreamsAreOther) {
    for (const std::string &file : {attachment_mkv(), timecode_mov()}) {
        SCOPED_TRACE(file);
        const json report = expect_report_matches(file);
        EXPECT_EQ(types_of(report), (std::vector<std::string>{"video", "other"}));
    }
}

TEST(Probe, NoDurationCountsAudioButEstimatesNothing) {
    const std::string file = no_duration_mkv();
    const json probe = fx::ffprobe(file);
    ASSERT_FALSE(probe.is_null());
    ASSERT_FALSE(probe["format"].contains("duration")) << "fixture has a duration";
    ASSERT_GT(optional_int(probe["streams"][1], "bit_rate"), 0) << "fixture's audio has no bit rate";
    const json report = expect_report_matches(file);
    EXPECT_EQ(report["duration_ms"], 0);
    EXPECT_EQ(report["audio_bytes_estimate"], 0);
    EXPECT_EQ(report["audio_tracks"], 2);
}

TEST(Probe, NoStreamsGivesAnEmptyList) {
    const std::string file = no_streams_txt();
    const json report = expect_report_matches(file);
    EXPECT_EQ(report["format"], "ffmetadata");
    EXPECT_TRUE(report["streams"].is_array());
    EXPECT_TRUE(report["streams"].empty());
    const std::string text = hushreel_probe(file.c_str());
    EXPECT_EQ(text.substr(text.size() - 13), "\"streams\":[]}");
}

TEST(Probe, ManyStreamsCutTheListButCountEveryStream) {
    constexpr int STREAMS = 750;
    const std::string file = many_streams_mkv(STREAMS);
    const json probe = fx::ffprobe(file);
    ASSERT_FALSE(probe.is_null());
    ASSERT_EQ(probe["streams"].size(), static_cast<size_t>(STREAMS));

    const std::string text = hushreel_probe(file.c_str());
    ASSERT_LT(text.size(), 65536u);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    const json report = json::parse(text);
    EXPECT_EQ(report["audio_tracks"], STREAMS);
    EXPECT_EQ(report["audio_bytes_estimate"], audio_of(probe).estimate);
    EXPECT_GT(report["audio_bytes_estimate"].get<int64_t>(), 0);
    const size_t listed = report["streams"].size();
    EXPECT_LT(listed, static_cast<size_t>(STREAMS));
    expect_entries_match(text, report, probe);

    // The last listed entry is the one that took the text past 65023
    // characters: before it the text was within that length.
    const size_t last_entry = text.rfind(",{\"index\":");
    ASSERT_NE(last_entry, std::string::npos);
    EXPECT_LE(last_entry, 65023u);
    EXPECT_GT(text.size() - 2, 65023u);
}

TEST(Probe, EveryCallReturnsTheSameBufferWithTheNewReport) {
    const std::string first_file = two_audio_mkv();
    const std::string second_file = no_streams_txt();
    const char *first = hushreel_probe(first_file.c_str());
    const std::string first_text = first;
    const char *second = hushreel_probe(second_file.c_str());
    EXPECT_EQ(first, second);
    EXPECT_NE(first_text, second);
    EXPECT_EQ(json::parse(second)["format"], "ffmetadata");
    EXPECT_EQ(hushreel_probe(nullptr), first);
    EXPECT_STREQ(first, "{\"ok\":false,\"error\":\"empty path\"}");
}

} // namespace
