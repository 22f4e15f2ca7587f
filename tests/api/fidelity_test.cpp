// A job's output beside ffmpeg's own stream copy of the same input
// ("ffmpeg -i IN -map 0 -map -0:a -c copy OUT"), as ffprobe sees both:
// streams, codec tags, dispositions, tags, frame rates, start times and
// durations, chapters, and every packet's timestamps, flags and payload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

using nlohmann::json;

const std::string tiny_video = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2";
const std::string tiny_tone = "-f lavfi -i sine=frequency=440:duration=2";
const std::string subtitle_srt = "1\n00:00:00,000 --> 00:00:00,900\nhello\n\n2\n00:00:01,000 --> 00:00:01,900\nworld\n";
const std::string chapters_txt = ";FFMETADATA1\ntitle=Fidelity\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=one\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=two\n";
const std::string font_tags = "-metadata:s:t filename=font.ttf -metadata:s:t mimetype=application/x-truetype-font";
const std::string clip_date = "2024-05-01T10:00:00.000000Z";

// HEVC tagged hvc1 as iPhones write it, with a title, a place, a date and a
// language.
std::string hvc1_mp4() {
    return fx::make("hvc1.mp4",
                    tiny_video + " " + tiny_tone +
                        " -c:v libx265 -x265-params log-level=error -tag:v hvc1 -c:a aac "
                        "-metadata title=Clip -metadata location=+48.8577+002.2950/ -metadata creation_time=" +
                        clip_date + " -metadata:s:v language=eng");
}

// Streams: 0 H.264 with B-frames, 1 audio, 2 SubRip (eng, default+forced),
// 3 SubRip (fre, no flags), 4 a font attachment (with a description); a title
// and two chapters.
std::string rich_mkv() {
    const std::string srt = fx::write_text("fidelity_subs.srt", subtitle_srt);
    const std::string chapters = fx::write_text("fidelity_chapters.txt", chapters_txt);
    const std::string font = fx::write_text("font.ttf", std::string(2000, 'f'));
    return fx::make("rich.mkv", tiny_video + " " + tiny_tone + " -i " + fx::quote(srt) + " -i " + fx::quote(srt) +
                                    " -i " + fx::quote(chapters) +
                                    " -map 0:v -map 1:a -map 2:s -map 3:s -map_metadata 4 -map_chapters 4"
                                    " -c:v libx264 -bf 2 -c:a aac -c:s srt -metadata:s:v language=ger"
                                    " -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre"
                                    " -disposition:s:0 default+forced -disposition:s:1 0 -attach " +
                                    fx::quote(font) +
                                    " -metadata:s:t mimetype=application/x-truetype-font -metadata:s:t title=Font");
}

// HEVC whose container says 16:9 where the bitstream says square pixels.
std::string aspect_mkv() {
    return fx::make("aspect.mkv", "-i " + fx::quote(hvc1_mp4()) + " -map 0 -c copy -aspect 16:9");
}

// Streams: 0 H.264, 1 audio, 2 the chapters' text track, with which MP4
// stores the two chapters.
std::string chapters_mp4() {
    return fx::make("chapters.mp4", "-i " + fx::quote(rich_mkv()) + " -map 0:v -map 0:a -c copy");
}

// Streams: 0 audio, 1 video, 2 and 3 SubRip, none of them marked default.
std::string audio_first_mkv() {
    const std::string srt = fx::write_text("fidelity_subs.srt", subtitle_srt);
    return fx::make("audio_first.mkv", tiny_tone + " " + tiny_video + " -i " + fx::quote(srt) + " -i " +
                                           fx::quote(srt) +
                                           " -map 0:a -map 1:v -map 2:s -map 3:s -c:a aac -c:v mpeg4 -c:s srt"
                                           " -disposition:a default -disposition:v 0 -disposition:s 0");
}

// MPEG-4 video with B-frames in AVI, MPEG-2 video with B-frames in an MPEG
// program stream (as on DVDs): both leave the pts of reordered frames unset.
std::string bframes_avi() {
    return fx::make("bframes.avi", tiny_video + " " + tiny_tone + " -c:v mpeg4 -bf 2 -c:a libmp3lame");
}

std::string bframes_mpg() {
    return fx::make("bframes.mpg", tiny_video + " " + tiny_tone + " -c:v mpeg2video -bf 2 -c:a mp2");
}

// Streams: 0 video, 1 audio, 2 to 71 SubRip: more than a report lists.
std::string many_subtitles_mkv() {
    const std::string srt = fx::write_text("fidelity_subs.srt", subtitle_srt);
    std::string maps = " -map 0:v -map 1:a";
    for (int i = 0; i < 70; ++i)
        maps += " -map 2:s";
    return fx::make("many_subtitles.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i "
                                          "sine=duration=1 -i " +
                                              fx::quote(srt) + maps + " -c:v mpeg4 -c:a aac -c:s srt");
}

std::vector<int> indexes(int first, int end) {
    std::vector<int> all;
    for (int i = first; i < end; ++i)
        all.push_back(i);
    return all;
}

// Streams: 0 H.264, 1 audio, 2 a JPEG cover (attached_pic).
std::string cover_mp4() {
    const std::string jpeg = fx::make("cover.jpg", "-f lavfi -i testsrc=size=64x48:rate=1:duration=1 -frames:v 1");
    return fx::make("cover.mp4", tiny_video + " " + tiny_tone + " -i " + fx::quote(jpeg) +
                                     " -map 0:v -map 1:a -map 2:v -c:v:0 libx264 -c:v:1 copy -c:a aac"
                                     " -disposition:v:1 attached_pic");
}

// A broadcast-like capture whose timestamps start ten hours in.
std::string offset_ts() {
    return fx::make("offset.ts", tiny_video + " " + tiny_tone + " -c:v libx264 -bf 2 -c:a aac -output_ts_offset 36000");
}

// Two 3-second captures joined byte for byte: the second one's timestamps
// jump back to where the first one's began.
std::string three_second_ts() {
    return fx::make("part1.ts", "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 "
                                "-f lavfi -i sine=duration=3 -c:v libx264 -bf 2 -c:a aac");
}

std::string joined_ts() {
    const std::string first = three_second_ts();
    const std::string second = fx::make("part2.ts", "-f lavfi -i smptebars=size=160x120:rate=25:duration=3 "
                                                    "-f lavfi -i sine=frequency=880:duration=3 -c:v libx264 -bf 2 "
                                                    "-c:a aac");
    const std::string joined = fx::path("joined.ts");
    int status = 0;
    fx::run("cat " + fx::quote(first) + " " + fx::quote(second) + " > " + fx::quote(joined), &status);
    EXPECT_EQ(status, 0);
    return joined;
}

// A 3-second capture followed byte for byte by one that starts ten hours in.
std::string jumped_ts() {
    const std::string jumped = fx::path("jumped.ts");
    int status = 0;
    fx::run("cat " + fx::quote(three_second_ts()) + " " + fx::quote(offset_ts()) + " > " + fx::quote(jumped), &status);
    EXPECT_EQ(status, 0);
    return jumped;
}

// A capture whose 33-bit timestamps wrap around a second in.
std::string rollover_ts() {
    return fx::make("rollover.ts",
                    tiny_video + " " + tiny_tone + " -c:v libx264 -bf 2 -c:a aac -output_ts_offset 95441.3");
}

// A capture cut in the middle of a group of pictures: its first video
// packets come before any keyframe.
std::string cut_ts() {
    const std::string whole = fx::make("gop.ts", tiny_video + " " + tiny_tone + " -c:v libx264 -bf 2 -g 25 -c:a aac");
    const std::string cut = fx::path("cut.ts");
    int status = 0;
    fx::run("tail -c +" + std::to_string(188 * 60 + 1) + " " + fx::quote(whole) + " > " + fx::quote(cut), &status);
    EXPECT_EQ(status, 0);
    return cut;
}

// Clips in the codecs each container takes: MPEG-4 video (mpeg4) with B-frames in
// Matroska (AVI, ASF), H.264 with B-frames in MP4 (AVI, FLV, NUT, 3GP),
// Theora in Ogg, VP9 in WebM, FLV1 in FLV.
std::string mpeg4_mkv() {
    return fx::make("mpeg4.mkv", tiny_video + " " + tiny_tone + " -c:v mpeg4 -bf 2 -c:a aac");
}

// x264 chooses no B-frames for testsrc unless made to.
const std::string h264_bframes = " -c:v libx264 -bf 2 -x264-params b-adapt=0:log-level=error";

std::string bframes_mp4() {
    return fx::make("bframes.mp4", tiny_video + " " + tiny_tone + h264_bframes + " -c:a aac");
}

std::string theora_ogv() {
    return fx::make("theora.ogv", tiny_video + " " + tiny_tone + " -c:v libtheora -c:a libvorbis");
}

std::string vp9_webm() {
    return fx::make("vp9.webm",
                    tiny_video + " " + tiny_tone + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus");
}

std::string flv1_flv() {
    return fx::make("flv1.flv", tiny_video + " " + tiny_tone + " -c:v flv1 -c:a libmp3lame");
}

// Two PGS display sets (a composition and its end) as a Blu-ray .sup holds
// them, at 0 and 1 s; nothing in them is ever decoded.
std::string pgs_sup() {
    std::string bytes;
    auto put = [&bytes](uint64_t value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
            bytes += static_cast<char>((value >> shift) & 0xff);
    };
    auto segment = [&](uint32_t pts, int type, const std::string &data) {
        bytes += "PG";
        put(pts, 4);
        put(0, 4);
        put(static_cast<uint64_t>(type), 1);
        put(data.size(), 2);
        bytes += data;
    };
    for (const uint32_t pts : {0u, 90000u}) {
        // 160x120, 25 fps, composition number, epoch start, no objects.
        const std::string composition{'\x00', '\xa0', '\x00', '\x78', '\x10', '\x00', static_cast<char>(pts / 90000),
                                      '\x80', '\x00', '\x00', '\x00'};
        segment(pts, 0x16, composition);
        segment(pts, 0x80, "");
    }
    const std::string file = fx::path("subtitles.sup");
    fx::write_file(file, bytes);
    return file;
}

// A camcorder's .MTS: H.264 with B-frames, audio, and a PGS subtitle that
// starts before the video. MP4 cannot store the subtitle.
std::string pgs_m2ts() {
    return fx::make("camcorder.m2ts", "-itsoffset 0.2 " + tiny_video + " " + tiny_tone + " -i " + fx::quote(pgs_sup()) +
                                          " -map 0 -map 1 -map 2" + h264_bframes + " -c:a aac -c:s copy");
}

// The number of video packets of an MPEG-TS that carry neither pts nor dts.
int untimed_video_packets(const std::string &file) {
    const std::string lines = fx::run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " +
                                      fx::quote(file) + " 2>/dev/null");
    int count = 0;
    for (size_t at = lines.find("N/A,N/A"); at != std::string::npos; at = lines.find("N/A,N/A", at + 1))
        ++count;
    return count;
}

// A broadcast capture whose video packets first to first + count - 1
// (counted from 1) lost their timestamps: the PES header of each has its
// PTS/DTS flags cleared and the timestamps overwritten with stuffing,
// keeping every length.
std::string untimed_ts(const std::string &name, int first, int count) {
    const std::string whole = fx::make("bframes.ts", tiny_video + " " + tiny_tone + h264_bframes + " -c:a aac");
    const std::string cut = fx::path(name);
    if (fx::exists(cut)) return cut;
    std::string bytes = fx::read_file(whole);
    int seen = 0;
    for (size_t at = 0; at + 188 <= bytes.size() && seen < first + count - 1; at += 188) {
        auto byte = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
        if (byte(at) != 0x47 || !(byte(at + 1) & 0x40)) continue; // a packet that starts a PES
        size_t pes = at + 4;
        if (byte(at + 3) & 0x20) pes += 1 + byte(at + 4); // adaptation field
        if (pes + 9 > at + 188 || bytes.compare(pes, 4, std::string("\0\0\1\xe0", 4)) != 0) continue;
        if (++seen < first) continue;
        const int timestamps = (byte(pes + 7) >> 6) == 3 ? 2 : (byte(pes + 7) >> 6) == 2 ? 1 : 0;
        bytes[pes + 7] = static_cast<char>(byte(pes + 7) & 0x3f);
        bytes.replace(pes + 9, 5 * timestamps, 5 * timestamps, '\xff');
    }
    fx::write_file(cut, bytes);
    EXPECT_EQ(untimed_video_packets(cut), count) << "the cut left timestamps in place";
    return cut;
}

// One B-frame without timestamps; then a run of five, P- and B-frames, whose
// predicted dts follow one from another.
std::string untimed_ts() {
    return untimed_ts("untimed.ts", 10, 1);
}

std::string untimed_run_ts() {
    return untimed_ts("untimed_run.ts", 10, 5);
}

// Streams: 0 H.264, 1 audio, 2 a timecode track (tmcd).
std::string timecode_mov() {
    return fx::make("fidelity_timecode.mov",
                    tiny_video + " " + tiny_tone + " -c:v libx264 -c:a aac -timecode 01:00:00:00");
}

// MP4s whose index comes before their media data: written for fast start,
// and fragmented.
std::string fast_start_mp4() {
    return fx::make("fidelity_fast_start.mp4",
                    tiny_video + " " + tiny_tone + h264_bframes + " -c:a aac -movflags +faststart");
}

std::string fragmented_mp4() {
    return fx::make("fidelity_fragmented.mp4",
                    tiny_video + " " + tiny_tone + h264_bframes + " -c:a aac -movflags frag_keyframe+empty_moov");
}

struct fidelity_case {
    const char *name;
    std::string (*fixture)();
    const char *extension;
    std::optional<uint32_t> options; // none: a plain job, from hushreel_start
    std::string oracle_args;         // added to ffmpeg's copy
    std::vector<int> dropped;        // input indexes left out
    std::string oracle_input_args{}; // ffmpeg's options for reading the input
    // Where ffmpeg's copy fails into the case's container, the container it
    // copies into first; that copy is then copied on, with oracle_args.
    std::string oracle_through{};
};

void PrintTo(const fidelity_case &c, std::ostream *os) {
    *os << c.name;
}

constexpr uint32_t KEEP = HUSHREEL_KEEP_METADATA;
constexpr uint32_t DROP = HUSHREEL_DROP_UNSTORABLE;
constexpr uint32_t EVERY_OPTION = KEEP | DROP | HUSHREEL_DURABLE;

// A plain job strips metadata and chapters, which ffmpeg's copy does with
// -map_metadata -1 -map_chapters -1 (added for every case without KEEP); but
// it keeps an attachment's filename and mimetype, without which Matroska
// refuses the attachment, and ffmpeg's copy gets them back through
// font_tags. With KEEP, ours keeps the container's creation_time, which
// ffmpeg's copy drops: a phone clip's date is what its owner sorts by.
const fidelity_case cases[] = {
    {"hvc1_mp4_to_mp4", hvc1_mp4, ".mp4", std::nullopt, "", {}},
    {"hvc1_mp4_to_mov", hvc1_mp4, ".mov", std::nullopt, "", {}},
    // An MP4 written back as .mp4 with KEEP is copied by editing its boxes,
    // judged against its input in box_copy_test.cpp; as .mov it is remuxed.
    {"hvc1_mp4_to_mov_keeping_metadata", hvc1_mp4, ".mov", KEEP, "-metadata creation_time=" + clip_date, {}},
    // rich.mkv: B-frames, default+forced and plain subtitles, a font, a title
    // and chapters; without DROP, MP4 refuses its subtitles and its font.
    {"rich_mkv_to_mkv", rich_mkv, ".mkv", std::nullopt, font_tags, {}},
    {"rich_mkv_to_mkv_keeping_metadata", rich_mkv, ".mkv", KEEP, "", {}},
    {"rich_mkv_to_mkv_nothing_unstorable", rich_mkv, ".mkv", DROP, font_tags, {}},
    {"rich_mkv_to_mp4_dropping_unstorable", rich_mkv, ".mp4", DROP, "", {2, 3, 4}},
    // MP4 stores the chapters as a text track of its own, as ffmpeg's does.
    {"rich_mkv_to_mp4_with_every_option", rich_mkv, ".mp4", EVERY_OPTION, "", {2, 3, 4}},
    {"cover_mp4_to_mp4", cover_mp4, ".mp4", std::nullopt, "", {}},
    // The Matroska muxer ignores attached_pic: the cover is a video track.
    {"cover_mp4_to_mkv", cover_mp4, ".mkv", std::nullopt, "", {}},
    {"offset_ts_to_mp4", offset_ts, ".mp4", std::nullopt, "", {}},
    {"offset_ts_to_mkv", offset_ts, ".mkv", std::nullopt, "", {}},
    {"joined_ts_to_mp4", joined_ts, ".mp4", std::nullopt, "", {}},
    {"jumped_ts_to_mkv", jumped_ts, ".mkv", std::nullopt, "", {}},
    {"rollover_ts_to_mp4", rollover_ts, ".mp4", std::nullopt, "", {}},
    {"cut_ts_to_mp4", cut_ts, ".mp4", std::nullopt, "", {}},
    // MPEG-TS stores SubRip and the font as private data streams.
    {"rich_mkv_to_ts_nothing_unstorable", rich_mkv, ".ts", DROP, font_tags, {}},
    // An MP4/MOV of an input whose index came first has its index first,
    // as ffmpeg's copy has with -movflags +faststart (without, it is last).
    {"fast_start_mp4_to_mp4", fast_start_mp4, ".mp4", std::nullopt, "-movflags +faststart", {}},
    {"fragmented_mp4_to_mov_keeping_metadata", fragmented_mp4, ".mov", KEEP, "-movflags +faststart", {}},
    {"fragmented_mp4_to_mkv", fragmented_mp4, ".mkv", std::nullopt, "", {}},
    {"timecode_mov_to_mov", timecode_mov, ".mov", std::nullopt, "", {}},
    {"timecode_mov_to_mov_nothing_unstorable", timecode_mov, ".mov", DROP, "", {}},
    {"timecode_mov_to_mkv_dropping_unstorable", timecode_mov, ".mkv", DROP, "", {2}},
    // Streams: MPEG-2 video, audio, mov_text, audio, timecode.
    {"mixed_mov_to_mkv_dropping_unstorable", fx::mixed_mov, ".mkv", DROP, "", {2, 4}},
    {"mixed_mov_to_mp4_dropping_unstorable", fx::mixed_mov, ".mp4", DROP, "", {4}},
    {"chapters_mp4_to_mp4", chapters_mp4, ".mp4", std::nullopt, "", {}},
    // Matroska refuses the chapters' text track and stores the chapters.
    {"chapters_mp4_to_mkv_with_every_option", chapters_mp4, ".mkv", EVERY_OPTION, "", {2}},
    // Of two subtitle tracks neither marked default, ffmpeg's copy marks the
    // first default.
    {"audio_first_mkv_to_mkv", audio_first_mkv, ".mkv", std::nullopt, "", {}},
    {"audio_first_mkv_to_mp4_dropping_unstorable", audio_first_mkv, ".mp4", DROP, "", {2, 3}},
    {"many_subtitles_mkv_to_mp4_dropping_unstorable", many_subtitles_mkv, ".mp4", DROP, "", indexes(2, 72)},
    // Where AVI and MPEG program streams leave the pts unset, ffmpeg's plain
    // copy fails into Matroska ("Can't write packet with unknown timestamp")
    // and writes the dts as pts into MP4, so reordered frames show at the
    // wrong time; ours generates the pts as ffmpeg's -fflags +genpts does.
    {"bframes_avi_to_mkv", bframes_avi, ".mkv", std::nullopt, "", {}, "-fflags +genpts"},
    {"bframes_mpg_to_mp4", bframes_mpg, ".mp4", std::nullopt, "", {}, "-fflags +genpts"},
    {"aspect_mkv_to_mp4", aspect_mkv, ".mp4", std::nullopt, "", {}},
    {"rotated_mp4_to_mov", fx::rotated_mp4, ".mov", std::nullopt, "", {}},
    // Each container from a clip in a codec it takes. AVI gets a time base
    // of half a frame, MXF, MPEG-PS, ASF and Ogg one of a frame, as ffmpeg's
    // copy gives them; the others keep the input's.
    {"mpeg4_mkv_to_avi", mpeg4_mkv, ".avi", std::nullopt, "", {}},
    {"bframes_mp4_to_avi", bframes_mp4, ".avi", std::nullopt, "", {}},
    {"mpeg4_mkv_to_asf", mpeg4_mkv, ".asf", std::nullopt, "", {}},
    {"bframes_mpg_to_mxf", bframes_mpg, ".mxf", std::nullopt, "", {}},
    {"bframes_mpg_to_vob", bframes_mpg, ".vob", std::nullopt, "", {}},
    {"theora_ogv_to_ogv", theora_ogv, ".ogv", std::nullopt, "", {}},
    {"flv1_flv_to_flv", flv1_flv, ".flv", std::nullopt, "", {}},
    {"bframes_mp4_to_flv", bframes_mp4, ".flv", std::nullopt, "", {}},
    {"bframes_mp4_to_nut", bframes_mp4, ".nut", std::nullopt, "", {}},
    {"bframes_mp4_to_3gp", bframes_mp4, ".3gp", std::nullopt, "", {}},
    {"offset_ts_to_m2ts", offset_ts, ".m2ts", std::nullopt, "", {}},
    // M2TS, chosen by the name, takes no SubRip and no font, which MPEG-TS
    // takes: the trials are named as the output is.
    {"rich_mkv_to_m2ts_dropping_unstorable", rich_mkv, ".m2ts", DROP, "", {2, 3, 4}},
    {"vp9_webm_to_webm", vp9_webm, ".webm", std::nullopt, "", {}},
    // The subtitle left out starts before the video; the copy starts where
    // the video does, as ffmpeg's copy without the subtitle does.
    {"pgs_m2ts_to_mp4_dropping_unstorable", pgs_m2ts, ".mp4", DROP, "", {2}},
    // Kept, the subtitle is where the copy starts.
    {"pgs_m2ts_to_mkv", pgs_m2ts, ".mkv", std::nullopt, "", {}},
    // Packets without timestamps are kept with their predicted dts as pts,
    // as ffmpeg's copy into MP4 keeps them. ffmpeg's copy into Matroska fails
    // on it ("Can't write packet with unknown timestamp"): ours is compared
    // with ffmpeg's Matroska copy of its MP4 copy, where MP4 has made the
    // video track default.
    {"untimed_ts_to_mp4", untimed_ts, ".mp4", std::nullopt, "", {}},
    {"untimed_ts_to_mkv", untimed_ts, ".mkv", std::nullopt, "-disposition:v 0", {}, "", ".mp4"},
    {"untimed_run_ts_to_mkv", untimed_run_ts, ".mkv", std::nullopt, "-disposition:v 0", {}, "", ".mp4"},
};

// ffmpeg's copy of the case's fixture, with the case's mapping.
std::string oracle_copy(const fidelity_case &c, const std::string &in) {
    std::string args = c.oracle_input_args + " -i " + fx::quote(in) + " -map 0 -map -0:a";
    for (const int index : c.dropped)
        args += " -map -0:" + std::to_string(index);
    const std::string strip = c.options.value_or(0) & KEEP ? "" : " -map_metadata -1 -map_chapters -1";
    // Our Matroska outputs have no CRC-32 elements (WebM has none anyway);
    // without them in ffmpeg's copy too, the file sizes still compare.
    const std::string extension = c.extension;
    const std::string crc = extension == ".mkv" || extension == ".webm" ? " -write_crc32 0" : "";
    const std::string output_args = " " + c.oracle_args + crc + " -c copy";
    const std::string name = std::string("ffmpeg_") + c.name;
    if (c.oracle_through.empty()) return fx::make(name + c.extension, args + strip + output_args);
    const std::string through = fx::make(name + c.oracle_through, args + strip + " -c copy");
    return fx::make(name + c.extension, "-i " + fx::quote(through) + " -map 0" + strip + output_args);
}

std::string lower_case(const std::string &key) {
    std::string lower;
    for (const char ch : key)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

// The tags that name the program that wrote a file: "encoder", and AVI's
// "software" (its ISFT, which the muxer fills from "encoder").
bool is_encoder_key(const std::string &key) {
    const std::string lower = lower_case(key);
    return lower == "encoder" || lower == "software";
}

// MXF's package UMIDs are made afresh for every file written.
bool is_fresh_key(const std::string &key) {
    const std::string lower = lower_case(key);
    return lower == "file_package_umid" || lower == "material_package_umid";
}

// Takes the tags that name the writing out of an object's tags: the fresh
// ones are dropped, the encoder tags go to encoder_tags where given (else
// they are dropped too: a stream's "encoder" names the library version that
// encoded it).
void set_writer_tags_apart(json &object, json *encoder_tags) {
    if (!object.contains("tags")) return;
    json &tags = object["tags"];
    for (auto it = tags.begin(); it != tags.end();) {
        if (is_encoder_key(it.key()) && encoder_tags) (*encoder_tags)[it.key()] = it.value();
        if (is_encoder_key(it.key()) || is_fresh_key(it.key()))
            it = tags.erase(it);
        else
            ++it;
    }
    if (tags.empty()) object.erase("tags");
}

// What ffprobe shows of a file, with each stream's packets (timestamps,
// duration, flags, payload hash) listed under it, less the file's name. Its
// size stays in: both files come from the same muxer, so a byte more or less
// means it was given something else.
json view_of(const std::string &file) {
    int status = 0;
    const std::string text = fx::run("ffprobe -v error -of json -show_format -show_streams -show_chapters "
                                     "-show_packets -show_data_hash MD5 "
                                     "-show_entries packet=stream_index,pts,dts,duration,flags,data_hash " +
                                         fx::quote(file) + " 2>/dev/null",
                                     &status);
    if (status != 0) return nullptr;
    json view = json::parse(text, nullptr, false);
    if (view.is_discarded() || !view.contains("streams")) return nullptr;
    view["format"].erase("filename");
    json encoder_tags = json::object();
    set_writer_tags_apart(view["format"], &encoder_tags);
    view["format"]["encoder_tags"] = encoder_tags;
    for (json &stream : view["streams"]) {
        set_writer_tags_apart(stream, nullptr);
        stream["packets"] = json::array();
    }
    for (json &packet : view["packets"]) {
        const size_t index = packet["stream_index"];
        packet.erase("stream_index");
        if (index < view["streams"].size()) view["streams"][index]["packets"].push_back(packet);
    }
    view.erase("packets");
    return view;
}

void differences(const json &ours, const json &theirs, const std::string &where, std::vector<std::string> *out);

// One line for a stream's packets: how many differ, and the first that does.
void packet_differences(const json &ours, const json &theirs, const std::string &where, std::vector<std::string> *out) {
    size_t differing = 0;
    std::string first;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        if (ours[i] == theirs[i]) continue;
        if (differing++ == 0)
            first = "; first at [" + std::to_string(i) + "]: ours " + ours[i].dump() + ", ffmpeg's " + theirs[i].dump();
    }
    if (differing == 0 && ours.size() == theirs.size()) return;
    out->push_back(where + ": ours " + std::to_string(ours.size()) + ", ffmpeg's " + std::to_string(theirs.size()) +
                   ", " + std::to_string(differing) + " differ" + first);
}

// The highest presentation time among the view's packets, in milliseconds.
int64_t last_pts_ms(const json &view) {
    double last = 0;
    for (const json &stream : view["streams"]) {
        if (!stream.contains("time_base")) continue;
        const std::string time_base = stream["time_base"];
        const double num = std::stod(time_base.substr(0, time_base.find('/')));
        const double den = std::stod(time_base.substr(time_base.find('/') + 1));
        for (const json &packet : stream["packets"]) {
            if (packet.contains("pts")) last = std::max(last, packet["pts"].get<double>() * num * 1000.0 / den);
        }
    }
    return std::llround(last);
}

// Each place where ours differs from ffmpeg's, as "where: ours X, ffmpeg's Y".
void differences(const json &ours, const json &theirs, const std::string &where, std::vector<std::string> *out) {
    if (ours.is_object() && theirs.is_object()) {
        for (const auto &[key, value] : ours.items()) {
            if (key == "packets" && theirs.contains(key))
                packet_differences(value, theirs[key], where + "." + key, out);
            else if (theirs.contains(key))
                differences(value, theirs[key], where + "." + key, out);
            else
                out->push_back(where + "." + key + ": ours " + value.dump() + ", ffmpeg's none");
        }
        for (const auto &[key, value] : theirs.items()) {
            if (!ours.contains(key)) out->push_back(where + "." + key + ": ours none, ffmpeg's " + value.dump());
        }
        return;
    }
    if (ours.is_array() && theirs.is_array()) {
        if (ours.size() != theirs.size())
            out->push_back(where + ": ours " + std::to_string(ours.size()) + " entries, ffmpeg's " +
                           std::to_string(theirs.size()));
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            differences(ours[i], theirs[i], where + "[" + std::to_string(i) + "]", out);
        return;
    }
    if (ours != theirs) out->push_back(where + ": ours " + ours.dump() + ", ffmpeg's " + theirs.dump());
}

// Sends this process's standard error, where libavformat logs, into a file
// while it lives, then back, repeating what was caught.
struct stderr_capture {
    std::string file;
    int saved = -1;

    explicit stderr_capture(const std::string &name) : file(fx::path(name)) {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    std::string release() {
        if (saved < 0) return fx::read_file(file);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
        const std::string caught = fx::read_file(file);
        std::fputs(caught.c_str(), stderr);
        return caught;
    }
    ~stderr_capture() { release(); }
};

// Whether a container's file shows the times of the packets its muxer was
// handed. The MPEG-TS (and M2TS) muxer delays every timestamp by 1.4 s, the
// MPEG-PS one by its multiplex delay, ASF by its preroll; AVI stores no
// timestamps at all; FLV and NUT move a B-frame clip's negative first dts
// to 0.
bool muxer_keeps_packet_times(const std::string &extension) {
    for (const char *shifting : {".ts", ".m2ts", ".vob", ".asf", ".avi", ".flv", ".nut"})
        if (extension == shifting) return false;
    return true;
}

struct Fidelity : ::testing::TestWithParam<fidelity_case> {
    void TearDown() override { fx::free_all(); }
};

TEST_P(Fidelity, OutputIsFfmpegsCopy) {
    const fidelity_case &c = GetParam();
    const std::string in = c.fixture();
    const json expected = view_of(oracle_copy(c, in));
    ASSERT_FALSE(expected.is_null()) << "ffmpeg's copy of " << in;

    const std::string out = fx::path(std::string("ours_") + c.name + c.extension);
    stderr_capture log(std::string(c.name) + ".log");
    const int32_t id =
        c.options ? hushreel_start_with(in.c_str(), out.c_str(), *c.options) : hushreel_start(in.c_str(), out.c_str());
    ASSERT_GE(id, 0);
    const int32_t state = fx::wait_final(id);
    const std::string caught = log.release();
    const std::string result_text = hushreel_result(id);
    const json progress = json::parse(hushreel_progress(id));
    hushreel_free(id);
    ASSERT_EQ(state, HUSHREEL_STATE_DONE) << result_text;

    // The muxer warns so when a packet reaches it without a dts.
    EXPECT_EQ(caught.find("Timestamps are unset"), std::string::npos) << caught;
    // How muxers refuse a stream: the trial headers that find the streams
    // to leave out keep their answers to themselves.
    for (const char *refusal : {"Could not find tag", "not supported", "no filename tag", "no mimetype tag",
                                "Only audio, video", "incompatible with output"})
        EXPECT_EQ(caught.find(refusal), std::string::npos) << caught;
    const json result = json::parse(result_text);
    if (c.options) {
        // The first 64 are listed, the rest counted.
        const size_t listed = std::min<size_t>(c.dropped.size(), 64);
        EXPECT_EQ(result.value("dropped_streams", json()),
                  json(std::vector<int>(c.dropped.begin(), c.dropped.begin() + listed)))
            << result_text;
        if (c.dropped.size() > listed)
            EXPECT_EQ(result.value("dropped_more", size_t{0}), c.dropped.size() - listed) << result_text;
        else
            EXPECT_FALSE(result.contains("dropped_more")) << result_text;
    } else {
        EXPECT_FALSE(result.contains("dropped_streams")) << result_text;
    }

    // Progress counts on the output's timeline, from where ffmpeg's starts;
    // ours rounds from the input's time base, ffmpeg's copy from the output's.
    if (muxer_keeps_packet_times(c.extension))
        EXPECT_NEAR(static_cast<double>(progress.value("processed_ms", int64_t{-1})),
                    static_cast<double>(last_pts_ms(expected)), 1.0)
            << progress.dump();

    json ours = view_of(out);
    ASSERT_FALSE(ours.is_null());
    // ffmpeg's copy names libavformat as the encoder. Ours carries the
    // input's own encoder tag with KEEP and none without: a plain job
    // carries no metadata, and libavformat wrote no video. (Matroska names
    // its muxing library anyway, which its demuxer shows as the encoder
    // where the file has no tag of that name.) Where they differ, the files
    // differ by that tag alone: ours is the smaller.
    json expected_view = expected;
    json &our_format = ours["format"];
    json &their_format = expected_view["format"];
    if (our_format["encoder_tags"] != their_format["encoder_tags"]) {
        EXPECT_FALSE(c.options.value_or(0) & KEEP) << our_format["encoder_tags"] << their_format["encoder_tags"];
        EXPECT_LT(std::stoll(our_format.value("size", "0")), std::stoll(their_format.value("size", "0")));
        for (const char *key : {"size", "bit_rate", "encoder_tags"}) {
            our_format.erase(key);
            their_format.erase(key);
        }
    }
    std::vector<std::string> found;
    differences(ours, expected_view, "", &found);
    std::string report;
    for (size_t i = 0; i < found.size() && i < 30; ++i)
        report += found[i] + "\n";
    EXPECT_TRUE(found.empty()) << found.size() << " differences from ffmpeg's copy:\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, Fidelity, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<fidelity_case> &info) { return info.param.name; });

struct Options : ::testing::Test {
    void TearDown() override { fx::free_all(); }
};

TEST_F(Options, UnknownBitsAreRefused) {
    const std::string in = fx::video_audio_mp4();
    const std::string out = fx::path("unknown_bits.mkv");
    for (const uint32_t options : {64u, 1u << 31, 0xffffffffu, EVERY_OPTION | 64u}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(hushreel_start_with(in.c_str(), out.c_str(), options), HUSHREEL_ERR_ARGS);
    }
    // Before the paths: a refused option set needs no valid path to refuse.
    EXPECT_EQ(hushreel_start_with(nullptr, nullptr, 64u), HUSHREEL_ERR_ARGS);
    EXPECT_FALSE(fx::exists(out));
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), -1);
}

// An extended report lists the streams left out in every state once the
// output is set up: while the job runs and after it is cancelled, when
// nothing was saved.
TEST_F(Options, RunningAndCancelledJobsListTheStreamsLeftOut) {
    const std::string srt = fx::write_text("fidelity_subs.srt", subtitle_srt);
    const std::string in = fx::make("running_subtitled.mkv", "-i " + fx::quote(fx::running_mkv()) + " -i " +
                                                                 fx::quote(srt) + " -map 0 -map 1 -c copy -c:s srt");
    const std::string out = fx::path("cancelled.mp4");
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), DROP);
    ASSERT_GE(id, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (json::parse(hushreel_progress(id)).value("packets", 0) == 0 && hushreel_status(id) < HUSHREEL_STATE_DONE &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string running = hushreel_result(id);
    hushreel_cancel(id);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_CANCELLED) << "the job ended before it was seen running";
    const std::string ending = ",\"dropped_streams\":[2]}";
    EXPECT_EQ(running.substr(running.size() - std::min(running.size(), ending.size())), ending) << running;
    const std::string cancelled = hushreel_result(id);
    EXPECT_EQ(cancelled.substr(cancelled.size() - std::min(cancelled.size(), ending.size())), ending) << cancelled;
    const json report = json::parse(cancelled);
    EXPECT_EQ(report.value("state", -1), HUSHREEL_STATE_CANCELLED);
    EXPECT_EQ(report.value("bytes_saved", -1), 0);
    hushreel_free(id);
    EXPECT_FALSE(fx::exists(out));
}

// A stream the container cannot store fails the job at its header: without
// DROP, any stream; with it, the video, which is never left out. The
// extended report names the first such stream, the plain one reports as it
// always did.
TEST_F(Options, RefusedStreamIsNamed) {
    const std::string in = rich_mkv();
    const struct {
        uint32_t options;
        const char *extension;
        int refused;
    } cases[] = {
        {0, ".mp4", 2},     // the first SubRip track
        {DROP, ".webm", 0}, // WebM takes no H.264
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string out = fx::path(std::string("refused") + c.extension);
        const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), c.options);
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_FAILED) << hushreel_result(id);
        const json report = json::parse(hushreel_result(id));
        EXPECT_EQ(report.value("ok", true), false);
        EXPECT_EQ(report.value("refused_stream", -1), c.refused) << report.dump();
        EXPECT_FALSE(report.contains("dropped_streams")) << report.dump();
        hushreel_free(id);
        EXPECT_FALSE(fx::exists(out));
    }

    const std::string out = fx::path("refused_plain.mp4");
    const int32_t plain = hushreel_start(in.c_str(), out.c_str());
    ASSERT_GE(plain, 0);
    ASSERT_EQ(fx::wait_final(plain), HUSHREEL_STATE_FAILED) << hushreel_result(plain);
    EXPECT_FALSE(json::parse(hushreel_result(plain)).contains("refused_stream")) << hushreel_result(plain);
    hushreel_free(plain);
    EXPECT_FALSE(fx::exists(out));
}

} // namespace
