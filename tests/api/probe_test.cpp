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
// libavformat does not estimate one from the bit rates either, though the
// audio streams have one. seconds of video and of two PCM streams.
std::string no_duration_mkv(const std::string &name, int seconds) {
    const std::string file = fx::path(name);
    const std::string d = std::to_string(seconds);
    int status = 0;
    const std::string log =
        fx::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=" + d +
                    " -f lavfi -i sine=duration=" + d + ":sample_rate=11025 -f lavfi -i sine=duration=" + d +
                    ":sample_rate=48000 -map 0 -map 1 -map 2 -c:v mpeg2video -c:a:0 pcm_u8 -c:a:1 pcm_s16le -f "
                    "matroska - 2>&1 > " +
                    fx::quote(file),
                &status);
    EXPECT_EQ(status, 0) << log;
    return file;
}

// 20 s of video and of a tone that swells and fades, with the given maps and
// codecs: long enough that the probe measures its audio over the first part.
std::string twenty_seconds(const std::string &name, const std::string &maps_and_codecs) {
    return fx::make(name, "-f lavfi -i testsrc=size=64x48:rate=10:duration=20 -f lavfi -i " +
                              fx::quote("aevalsrc=0.5*sin(440*2*PI*t)*(1+0.5*sin(t)):s=48000:d=20") + " " +
                              maps_and_codecs);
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
    int unstated = 0;     // streams whose term the container's bit rate and duration do not give
    int64_t estimate = 0; // sum of the stated per-stream terms, each truncated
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
        } else {
            ++a.unstated;
        }
    }
    return a;
}

// The true audio payload: the sizes of the packets of the selected streams
// (ffprobe's stream specifier; every audio stream by default) as ffprobe
// reads them, summed.
int64_t audio_payload(const std::string &file, const std::string &streams = "a") {
    int status = 0;
    const std::string sizes = fx::run("ffprobe -v error -select_streams " + streams +
                                          " -show_entries packet=size -of csv=p=0 " + fx::quote(file) + " 2>/dev/null",
                                      &status);
    EXPECT_EQ(status, 0) << "ffprobe cannot read the packets of " << file;
    int64_t sum = 0;
    size_t at = 0;
    while (at < sizes.size()) {
        size_t end = sizes.find('\n', at);
        if (end == std::string::npos) end = sizes.size();
        if (end > at) sum += std::stoll(sizes.substr(at, end - at));
        at = end + 1;
    }
    return sum;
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
        // The names beside the codec, each only where ffprobe has it.
        size_t members = 7;
        if (st["codec_tag"] != "0x0000") {
            EXPECT_EQ(entry["codec_tag"], st["codec_tag_string"]);
            ++members;
        }
        const json tags = st.value("tags", json::object());
        for (const auto &[member, tag] :
             {std::pair{"handler", "handler_name"}, {"mimetype", "mimetype"}, {"filename", "filename"}}) {
            if (!tags.contains(tag)) continue;
            EXPECT_EQ(entry[member], tags[tag]);
            ++members;
        }
        EXPECT_EQ(entry.size(), members) << entry.dump();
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
    // Terms that the container does not state are checked by their tests.
    if (audio.unstated == 0) EXPECT_EQ(report["audio_bytes_estimate"], audio.estimate);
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
    // What names them beside "other": the timecode's tag, the attachment's
    // MIME type and file name.
    EXPECT_EQ(json::parse(hushreel_probe(timecode_mov().c_str()))["streams"][1]["codec_tag"], "tmcd");
    const json attachment = json::parse(hushreel_probe(attachment_mkv().c_str()))["streams"][1];
    EXPECT_TRUE(attachment.contains("mimetype") && attachment.contains("filename")) << attachment.dump();
}

// Without a duration no rate gives a size: the audio is measured, and counts
// when the probe's read reached the end of the file (the small file), not
// when it stopped before (the one of over 8 MiB).
TEST(Probe, NoDurationCountsAudioReadToTheEnd) {
    const struct {
        std::string file;
        bool read_whole;
    } cases[] = {{no_duration_mkv("no_duration.mkv", 1), true}, {no_duration_mkv("no_duration_long.mkv", 90), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const json probe = fx::ffprobe(c.file);
        ASSERT_FALSE(probe.is_null());
        ASSERT_FALSE(probe["format"].contains("duration")) << "fixture has a duration";
        ASSERT_GT(optional_int(probe["streams"][1], "bit_rate"), 0) << "fixture's audio has no bit rate";
        ASSERT_EQ(fx::size_of(c.file) > (8 << 20), !c.read_whole) << "fixture's size is on the wrong side of 8 MiB";
        const json report = expect_report_matches(c.file);
        EXPECT_EQ(report["duration_ms"], 0);
        EXPECT_EQ(report["audio_tracks"], 2);
        EXPECT_EQ(report["audio_bytes_estimate"], c.read_whole ? audio_payload(c.file) : 0);
    }
}

// FFmpeg's Matroska and WebM state no audio bit rate: the report still lists
// 0, and the estimate comes from the first seconds of each stream.
TEST(Probe, MeasuresAudioWhoseBitRateIsNotStated) {
    const std::string files[] = {
        twenty_seconds("aac.mkv", "-map 0 -map 1 -c:v mpeg4 -c:a aac"),
        twenty_seconds("opus.webm", "-map 0 -map 1 -c:v libvpx -c:a libopus"),
        twenty_seconds("vorbis.webm", "-map 0 -map 1 -c:v libvpx -c:a libvorbis"),
        twenty_seconds("three_codecs.mkv",
                       "-map 0 -map 1 -map 1 -map 1 -c:v mpeg4 -c:a:0 aac -c:a:1 libopus -c:a:2 libvorbis"),
    };
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const audio_figures audio = audio_of(fx::ffprobe(file));
        ASSERT_GT(audio.tracks, 0);
        ASSERT_EQ(audio.unstated, audio.tracks) << "fixture states an audio bit rate";
        const json report = expect_report_matches(file);
        const double ratio = report["audio_bytes_estimate"].get<double>() / static_cast<double>(audio_payload(file));
        EXPECT_NEAR(ratio, 1.0, 0.15);
    }
}

// AC-3 states its bit rate and Opus does not: the stated term is kept as it
// is and the measured one is added.
TEST(Probe, StatedAndMeasuredTermsAddUp) {
    const std::string file =
        twenty_seconds("ac3_opus.mkv", "-map 0 -map 1 -map 1 -c:v mpeg4 -c:a:0 ac3 -c:a:1 libopus");
    const audio_figures audio = audio_of(fx::ffprobe(file));
    ASSERT_EQ(audio.tracks, 2);
    ASSERT_EQ(audio.unstated, 1) << "fixture should state one bit rate of two";
    const json report = expect_report_matches(file);
    EXPECT_GT(report["streams"][1]["bitrate"], 0);
    EXPECT_EQ(report["streams"][2]["bitrate"], 0);
    const int64_t measured = report["audio_bytes_estimate"].get<int64_t>() - audio.estimate;
    EXPECT_NEAR(static_cast<double>(measured) / static_cast<double>(audio_payload(file, "a:1")), 1.0, 0.15);
}

// mkvmerge writes each stream's byte count, which is then the term exactly;
// FFmpeg shows a tag that has a language with the language after its name.
// The hand-written values are not the real ones: only the tags give them.
TEST(Probe, StatisticsTagsGiveTheTerm) {
    const std::string source =
        twenty_seconds("aac_opus.mkv", "-map 0 -map 1 -map 1 -c:v mpeg4 -c:a:0 aac -c:a:1 libopus");
    const std::string remuxed = fx::path("mkvmerge.mkv");
    int status = 0;
    const std::string log =
        fx::run("mkvmerge -q -o " + fx::quote(remuxed) + " " + fx::quote(source) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const json remuxed_probe = fx::ffprobe(remuxed);
    ASSERT_TRUE(remuxed_probe["streams"][1]["tags"].contains("NUMBER_OF_BYTES")) << "mkvmerge wrote no statistics";

    const std::string sine = "-f lavfi -i sine=duration=3 -c:a libopus -metadata:s:a:0 ";
    const std::string bytes_tagged = fx::make("bytes_tag.mkv", sine + "NUMBER_OF_BYTES-eng=12345");
    const std::string rate_tagged = fx::make("rate_tag.mkv", sine + "BPS-fre=64000");
    const struct {
        std::string file;
        int64_t expected;
    } cases[] = {
        {remuxed, audio_payload(remuxed)},
        {bytes_tagged, 12345},
        {rate_tagged, 64000 * duration_ms_of(fx::ffprobe(rate_tagged)) / 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const json report = expect_report_matches(c.file);
        EXPECT_EQ(report["audio_bytes_estimate"], c.expected);
    }
}

// The report as ffprobe's figures give it where every audio bit rate is
// stated: every member, in order, each stream's term truncated.
std::string stated_report_text(const std::string &file) {
    const json probe = fx::ffprobe(file);
    std::string text = "{\"ok\":true,\"duration_ms\":" + std::to_string(duration_ms_of(probe)) + ",\"format\":\"" +
                       probe["format"]["format_name"].get<std::string>() +
                       "\",\"size_bytes\":" + std::to_string(fx::size_of(file)) +
                       ",\"audio_tracks\":" + std::to_string(audio_of(probe).tracks) +
                       ",\"audio_bytes_estimate\":" + std::to_string(audio_of(probe).estimate) + ",\"streams\":[";
    for (const json &st : probe["streams"]) {
        if (st["index"] != 0) text += ",";
        text += "{\"index\":" + std::to_string(st["index"].get<int>()) + ",\"type\":\"" + type_word(st["codec_type"]) +
                "\",\"codec\":\"" + st["codec_name"].get<std::string>() +
                "\",\"width\":" + std::to_string(optional_int(st, "width")) +
                ",\"height\":" + std::to_string(optional_int(st, "height")) +
                ",\"fps\":" + fps_text(st["avg_frame_rate"]) +
                ",\"bitrate\":" + std::to_string(optional_int(st, "bit_rate"));
        if (st["codec_tag"] != "0x0000") text += ",\"codec_tag\":\"" + st["codec_tag_string"].get<std::string>() + "\"";
        const json tags = st.value("tags", json::object());
        if (tags.contains("handler_name")) text += ",\"handler\":\"" + tags["handler_name"].get<std::string>() + "\"";
        text += "}";
    }
    return text + "]}";
}

// The README's sample: video, two AAC streams with their bit rates, and
// subtitles. Nothing is measured, so the report is the same as ever.
TEST(Probe, StatedBitRatesKeepTheReportByteForByte) {
    const std::string srt = fx::write_text("sample.srt", "1\n00:00:00,000 --> 00:00:01,500\nhello\n");
    const std::string file =
        fx::make("sample.mp4",
                 "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                 "-f lavfi -i sine=frequency=880:duration=2 -i " +
                     fx::quote(srt) +
                     " -map 0:v -map 1:a -map 2:a -map 3:s -c:v mpeg4 -c:a aac -b:a:0 128k -b:a:1 64k -c:s mov_text");
    ASSERT_EQ(audio_of(fx::ffprobe(file)).unstated, 0);
    EXPECT_EQ(std::string(hushreel_probe(file.c_str())), stated_report_text(file));
}

// An MP4 with its index in front, cut to a tenth: the index still states the
// whole duration.
std::string cut_mp4() {
    const std::string whole =
        fx::make("whole.mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=20 -f lavfi -i sine=duration=20 "
                              "-c:v mpeg4 -c:a aac -b:a 128k -movflags +faststart");
    const std::string bytes = fx::read_file(whole);
    const std::string cut = fx::path("cut.mp4");
    fx::write_file(cut, bytes.substr(0, bytes.size() / 10));
    return cut;
}

// Two MPEG-TS files joined, the second's clock 20 hours on: the container's
// duration spans the gap.
std::string jumping_ts(const std::string &name, const std::string &audio) {
    const std::string args = "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=2 "
                             "-map 0 -map 1 -map 1 -c:v mpeg2video " +
                             audio;
    const std::string first = fx::make(name + "_1.ts", args);
    const std::string second = fx::make(name + "_2.ts", args + " -output_ts_offset 72000");
    const std::string joined = fx::path(name + ".ts");
    fx::write_file(joined, fx::read_file(first) + fx::read_file(second));
    return joined;
}

// A duration far beyond the file would scale stated rates to far more than
// the file holds: each term and the sum stop at the file's size. A stream
// whose rate is measured is read to the end of such a short file, so its
// bytes are counted as they are.
TEST(Probe, NoEstimateExceedsTheFile) {
    const std::string capped[] = {cut_mp4(), jumping_ts("jump_mp2", "-c:a mp2")};
    for (const std::string &file : capped) {
        SCOPED_TRACE(file);
        const json probe = fx::ffprobe(file);
        ASSERT_FALSE(probe.is_null());
        ASSERT_EQ(audio_of(probe).unstated, 0);
        ASSERT_GT(audio_of(probe).estimate, fx::size_of(file)) << "fixture's stated terms fit in the file";
        const json report = json::parse(hushreel_probe(file.c_str()));
        EXPECT_EQ(report["audio_bytes_estimate"], fx::size_of(file));
    }
    const std::string measured = jumping_ts("jump_opus", "-c:a libopus");
    const json probe = fx::ffprobe(measured);
    ASSERT_GT(duration_ms_of(probe), 72000 * 1000) << "fixture's duration does not span the gap";
    ASSERT_EQ(audio_of(probe).unstated, 2);
    const json report = expect_report_matches(measured);
    EXPECT_EQ(report["audio_bytes_estimate"], audio_payload(measured));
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

    // The last listed entry is the one that took the text past 64512
    // characters (1 KiB short of the cap, room for one more entry): before
    // it the text was within that length.
    const size_t last_entry = text.rfind(",{\"index\":");
    ASSERT_NE(last_entry, std::string::npos);
    EXPECT_LE(last_entry, 64512u);
    EXPECT_GT(text.size() - 2, 64512u);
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
