// MP4 and MOV inputs written back as the same kind of file, keeping
// metadata, are copied by editing their boxes. Judged against the input:
// the kept streams' packets are the input's (timestamps, flags, an MD5 of
// each), every box outside the edited ones is byte for byte the input's,
// exiftool shows every tag of the input that is not the audio's, and ffmpeg
// decodes the output without an error. Files that the box path does not
// fully understand go the remux way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hushreel.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "boxes.h"
#include "fixtures.h"
#include "job.h"

namespace {

using nlohmann::json;

const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1";
const std::string tone = "-f lavfi -i sine=frequency=440:duration=1";

// The boxes that the copy edits: their bytes are judged by the packets.
const std::vector<std::string> edited = {"mvhd", "iods", "tref", "stco", "co64", "mdat"};

std::string chapters_mp4() {
    const std::string meta =
        fx::write_text("box_chapters.txt", ";FFMETADATA1\ntitle=Chaptered\n"
                                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=one\n"
                                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=two\n");
    return fx::make("box_chapters.mp4", video + " " + tone + " -i " + fx::quote(meta) +
                                            " -map 0 -map 1 -map_metadata 2 -map_chapters 2 -c:v mpeg4 -c:a aac");
}

std::string timecode_mov() {
    return fx::make("box_timecode.mov", video + " " + tone + " -c:v mpeg4 -c:a pcm_s16le -timecode 01:00:00:00");
}

std::string faststart_mp4() {
    return fx::make("box_faststart.mp4", video + " " + tone + " -c:v libx264 -c:a aac -movflags +faststart");
}

std::string two_audio_subtitle_mp4() {
    const std::string srt = fx::write_text("box.srt", "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n");
    return fx::make("box_two_audio.mp4", video + " " + tone + " -f lavfi -i sine=frequency=300:duration=1 -i " +
                                             fx::quote(srt) +
                                             " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -c:a aac -c:s mov_text");
}

std::string phone_mov() {
    return fx::make("box_phone.mov", video + " " + tone +
                                         " -c:v libx264 -c:a aac -movflags use_metadata_tags"
                                         " -metadata com.apple.quicktime.location.ISO6709=+48.8584+002.2945+035.000/"
                                         " -metadata com.apple.quicktime.make=Apple"
                                         " -metadata com.apple.quicktime.model=iPhone"
                                         " -metadata com.apple.quicktime.creationdate=2024-05-01T10:00:00+0200");
}

// The plain clip (moov last) with bytes appended after it.
std::string appended(const std::string &name, const std::string &bytes) {
    const std::string base = fx::make("box_plain.mp4", video + " " + tone + " -c:v libx264 -c:a aac");
    const std::string file = fx::path(name);
    fx::write_file(file, fx::read_file(base) + bytes);
    return file;
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string box_of(const std::string &type, const std::string &payload) {
    return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// An XMP packet in its uuid box after the moov, then a phone's trailer:
// bytes that are no box, which stay last.
std::string xmp_and_trailer_mp4() {
    const std::string xmp_uuid = "\xbe\x7a\xcf\xcb\x97\xa9\x42\xe8\x9c\x71\x99\x94\x91\xe3\xaf\xac";
    const std::string xmp = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                            "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                            "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' dc:creator='Ana'/>"
                            "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    return appended("box_xmp.mp4", box_of("uuid", xmp_uuid + xmp) + std::string("\xff\xff\xff\xffSLOMO", 9));
}

// A vendor's atom in the moov (a camera's firmware), the moov being last.
std::string vendor_atom_mp4() {
    const std::string base = fx::make("box_plain.mp4", video + " " + tone + " -c:v libx264 -c:a aac");
    std::string bytes = fx::read_file(base);
    const auto moov = bytes.rfind("moov") - 4;
    const std::string atom = box_of("udta", box_of("FIRM", "HD9.01.01.60.00"));
    const uint32_t size = static_cast<uint32_t>(bytes.size() - moov + atom.size());
    bytes = bytes.substr(0, moov) + be32(size) + bytes.substr(moov + 4) + atom;
    const std::string file = fx::path("box_vendor.mp4");
    fx::write_file(file, bytes);
    return file;
}

// A copy of the plain clip with one byte pattern replaced once.
std::string patched(const std::string &name, const std::function<void(std::string &)> &patch) {
    const std::string base = fx::make("box_plain.mp4", video + " " + tone + " -c:v libx264 -c:a aac");
    std::string bytes = fx::read_file(base);
    patch(bytes);
    const std::string file = fx::path(name);
    fx::write_file(file, bytes);
    return file;
}

// The sample count of the first stsz one more than its table holds.
std::string damaged_stsz_mp4() {
    return patched("box_damaged_stsz.mp4", [](std::string &b) {
        const auto at = b.find("stsz") + 12;
        b[at + 3] = static_cast<char>(b[at + 3] + 1);
    });
}

// The media said to be in another file: the self-contained flag of a url entry off.
std::string external_data_mp4() {
    return patched("box_external.mp4", [](std::string &b) { b[b.find("url ") + 7] = 0; });
}

std::string fragmented_mp4() {
    return fx::make("box_fragmented.mp4",
                    video + " " + tone + " -c:v libx264 -c:a aac -movflags frag_keyframe+empty_moov");
}

std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

uint64_t read_be(const std::string &d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
    return v;
}

// The children of a box with a 32-bit size, as their bytes.
std::vector<std::string> children_of(const std::string &b) {
    std::vector<std::string> out;
    for (size_t at = 8; at + 8 <= b.size();) {
        const auto size = static_cast<size_t>(read_be(b, at, 4));
        if (size < 8 || at + size > b.size()) break;
        out.push_back(b.substr(at, size));
        at += size;
    }
    return out;
}

bool holds_children(const std::string &type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// A box with every stco turned into a co64 whose offsets are shift further on.
std::string with_co64(const std::string &b, uint64_t shift) {
    const std::string type = b.substr(4, 4);
    if (type == "stco") {
        const auto count = static_cast<uint32_t>(read_be(b, 12, 4));
        std::string payload = b.substr(8, 4) + be32(count);
        for (uint32_t i = 0; i < count; ++i)
            payload += be64(read_be(b, 16 + 4 * static_cast<size_t>(i), 4) + shift);
        return box_of("co64", payload);
    }
    if (!holds_children(type)) return b;
    std::string payload;
    for (const std::string &child : children_of(b))
        payload += with_co64(child, shift);
    return box_of(type, payload);
}

// A copy of an audio trak as track 3, whose one chunk of `samples` samples
// of 1 MiB is at chunk_offset.
std::string huge_audio_trak(const std::string &b, uint32_t samples, uint64_t chunk_offset) {
    const std::string type = b.substr(4, 4);
    if (type == "tkhd") return b.substr(0, 20) + be32(3) + b.substr(24);
    if (type == "stbl") {
        std::string stsd;
        for (const std::string &child : children_of(b))
            if (child.substr(4, 4) == "stsd") stsd = child;
        const std::string flags = be32(0);
        return box_of("stbl", stsd + box_of("stts", flags + be32(1) + be32(samples) + be32(1024)) +
                                  box_of("stsc", flags + be32(1) + be32(1) + be32(samples) + be32(1)) +
                                  box_of("stsz", flags + be32(1 << 20) + be32(samples)) +
                                  box_of("co64", flags + be32(1) + be64(chunk_offset)));
    }
    if (!holds_children(type)) return b;
    std::string payload;
    for (const std::string &child : children_of(b))
        payload += with_co64(huge_audio_trak(child, samples, chunk_offset), 0);
    return box_of(type, payload);
}

// The plain clip with a hole of 4 GiB and more at the start of its media
// data, which a third (audio) track's one chunk takes: every other chunk is
// past 4 GiB, in co64. A sparse file: the hole takes no disk.
std::string past_4_gib_mp4() {
    const std::string base = fx::make("box_plain.mp4", video + " " + tone + " -c:v libx264 -c:a aac");
    const std::string file = fx::path("box_past_4_gib.mp4");
    if (fx::exists(file)) return file;
    const std::string bytes = fx::read_file(base);
    std::string head, payload, moov;
    uint64_t mdat_at = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const auto size = static_cast<size_t>(read_be(bytes, at, 4));
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "mdat") {
            mdat_at = at;
            payload = bytes.substr(at + 8, size - 8);
        } else if (type == "moov") {
            moov = bytes.substr(at, size);
        } else {
            head += bytes.substr(at, size);
        }
        at += size;
    }
    constexpr uint32_t samples = 4097; // of 1 MiB: past 4 GiB
    const uint64_t hole = uint64_t{samples} << 20;
    std::string moov_children;
    int trak = 0;
    for (const std::string &child : children_of(moov)) {
        moov_children += with_co64(child, 8 + hole);
        if (child.substr(4, 4) == "trak" && ++trak == 2) moov_children += huge_audio_trak(child, samples, mdat_at + 16);
    }
    head += be32(1) + "mdat" + be64(16 + hole + payload.size());
    const std::string tail = payload + box_of("moov", moov_children);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    return file;
}

// ffprobe's packets of each non-audio stream: timestamps, size, flags, MD5.
std::vector<json> kept_packets(const std::string &file) {
    const json streams = fx::ffprobe(file)["streams"];
    const json packets = json::parse(fx::run("ffprobe -v error -of json -show_data_hash md5 -show_entries "
                                             "packet=stream_index,pts,dts,duration,size,flags,data_hash " +
                                             fx::quote(file)))["packets"];
    std::vector<json> out;
    for (const json &s : streams) {
        if (s["codec_type"] == "audio") continue;
        json list = json::array();
        for (const json &p : packets)
            if (p["stream_index"] == s["index"]) {
                json q = p;
                q.erase("stream_index");
                list.push_back(q);
            }
        out.push_back(list);
    }
    return out;
}

// exiftool's tags that are not the audio's, nor sizes, layout or durations,
// as "group:tag=value" texts, the track groups pooled (the removal renumbers
// them). Read from its text form, which lists a tag as often as it occurs.
std::multiset<std::string> descriptive_tags(const std::string &file) {
    std::vector<std::array<std::string, 3>> lines;
    std::set<std::string> audio_groups;
    const std::string text = fx::run("exiftool -a -s -G1 -n " + fx::quote(file));
    for (size_t at = 0, end = 0; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const auto close = line.find(']'), colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        std::string tag = line.substr(close + 1, colon - close - 1);
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        lines.push_back({line.substr(1, close - 1), tag, line.substr(colon + 3)});
        if (tag == "HandlerType" && lines.back()[2] == "soun") audio_groups.insert(lines.back()[0]);
    }
    static const std::set<std::string> skipped_groups = {"ExifTool", "System", "File", "Composite"};
    static const std::set<std::string> skipped_tags = {"MediaDataSize", "MediaDataOffset", "Duration", "NextTrackID"};
    std::multiset<std::string> out;
    for (const auto &[group, tag, value] : lines) {
        if (skipped_groups.count(group) || audio_groups.count(group) || skipped_tags.count(tag)) continue;
        out.insert((group.rfind("Track", 0) == 0 ? "Track" : group) + ":" + tag + "=" + value);
    }
    return out;
}

// The samples of the tracks that are not sound, from their stsz boxes.
uint64_t kept_samples(const std::string &file) {
    uint64_t count = 0;
    for (const fx::listed_box &b : fx::list_boxes(file))
        if (b.handler != "soun" && b.path == "moov/trak/mdia/minf/stbl/stsz")
            count += static_cast<uint8_t>(b.bytes[16]) << 24 | static_cast<uint8_t>(b.bytes[17]) << 16 |
                     static_cast<uint8_t>(b.bytes[18]) << 8 | static_cast<uint8_t>(b.bytes[19]);
    return count;
}

std::string decode_errors(const std::string &file) {
    return fx::run("ffmpeg -v error -nostdin -i " + fx::quote(file) + " -f null - 2>&1");
}

struct box_case {
    const char *name;
    std::string (*input)();
    const char *method; // "boxes" or "remux"
};

const box_case cases[] = {
    {"timecode_mov", timecode_mov, "boxes"},
    {"chapters_mp4", chapters_mp4, "boxes"},
    {"faststart_mp4", faststart_mp4, "boxes"},
    {"two_audio_subtitle_mp4", two_audio_subtitle_mp4, "boxes"},
    {"phone_mov", phone_mov, "boxes"},
    {"xmp_and_trailer_mp4", xmp_and_trailer_mp4, "boxes"},
    {"vendor_atom_mp4", vendor_atom_mp4, "boxes"},
    {"fragmented_mp4", fragmented_mp4, "remux"},
    {"damaged_stsz_mp4", damaged_stsz_mp4, "remux"},
    {"external_data_mp4", external_data_mp4, "remux"},
};

class BoxCopy : public ::testing::TestWithParam<box_case> {
  protected:
    void TearDown() override { fx::free_all(); }
};

std::string extension(const std::string &path) {
    return path.substr(path.rfind('.'));
}

TEST_P(BoxCopy, KeepsEveryByteButTheAudios) {
    const box_case &c = GetParam();
    const std::string in = c.input();
    const std::string out = fx::path(std::string("box_out_") + c.name + extension(in));
    const json plan = fx::parse(hushreel_plan(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA));
    ASSERT_EQ(plan["method"], c.method) << plan.dump();
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    const std::string result = hushreel_result(id);
    hushreel_free(id);
    EXPECT_NE(result.find(std::string(",\"method\":\"") + c.method + "\",\"dropped_streams\":"), std::string::npos)
        << result;
    if (std::string(c.method) == "remux") return; // judged beside ffmpeg's copy in fidelity_test.cpp

    const std::vector<json> packets = kept_packets(in);
    EXPECT_EQ(kept_packets(out), packets);
    EXPECT_EQ(fx::parse(result.c_str())["packets_written"], kept_samples(in));

    const auto kept = fx::unedited_boxes(in, edited);
    const auto got = fx::unedited_boxes(out, edited);
    ASSERT_EQ(got.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(got[i].path, kept[i].path);
        EXPECT_TRUE(got[i].bytes == kept[i].bytes) << kept[i].path << " differs";
    }
    EXPECT_EQ(fx::trailer_of(out), fx::trailer_of(in));
    // Fast start stays: the moov comes before the media data where it did.
    const auto order = [](const std::string &file) {
        std::string types;
        for (const fx::listed_box &b : fx::list_boxes(file))
            if (b.path.size() == 4) types += b.path + " ";
        return types;
    };
    EXPECT_EQ(order(out), order(in));

    const auto in_tags = descriptive_tags(in);
    const auto out_tags = descriptive_tags(out);
    for (const std::string &tag : in_tags)
        EXPECT_TRUE(out_tags.count(tag) >= in_tags.count(tag)) << "lost " << tag;
    EXPECT_EQ(decode_errors(out), decode_errors(in));
    // No encoder tag of libavformat's comes in.
    EXPECT_EQ(fx::ffprobe(out)["format"]["tags"].value("encoder", ""),
              fx::ffprobe(in)["format"]["tags"].value("encoder", ""));
}

INSTANTIATE_TEST_SUITE_P(Cases, BoxCopy, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<box_case> &info) { return std::string(info.param.name); });

// Offsets past 4 GiB, in co64, move with their bytes: the hole that only a
// removed track used goes, and the video's packets are the input's.
TEST(BoxCopyChoice, MovesOffsetsPast4GiB) {
    const std::string in = past_4_gib_mp4();
    ASSERT_GT(fx::size_of(in), int64_t{1} << 32);
    const std::string out = fx::path("box_past_4_gib_out.mp4");
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    EXPECT_EQ(fx::parse(hushreel_result(id))["method"], "boxes");
    hushreel_free(id);
    EXPECT_LT(fx::size_of(out), int64_t{1} << 20);
    const auto video_packets = [](const std::string &file) {
        return fx::run("ffprobe -v error -select_streams v -of json -show_data_hash md5 -show_entries "
                       "packet=pts,dts,duration,size,flags,data_hash " +
                       fx::quote(file));
    };
    const std::string packets = video_packets(in);
    EXPECT_EQ(fx::ffprobe(in)["streams"].size(), 3u);
    EXPECT_EQ(fx::ffprobe(in)["streams"][0]["nb_frames"], "10");
    EXPECT_NE(packets.find("\"data_hash\""), std::string::npos) << packets;
    EXPECT_EQ(video_packets(out), packets);
    EXPECT_EQ(fx::ffprobe(out)["streams"].size(), 1u);
}

// A hint track goes with the track it hints, as the plan says; the video's
// hint track stays.
TEST(BoxCopyChoice, AHintTrackGoesWithItsTrack) {
    const std::string in = fx::make("box_hinted.mp4", video + " " + tone + " -c:v mpeg4 -c:a aac -movflags rtphint");
    const std::string out = fx::path("box_hinted_out.mp4");
    const json plan = fx::parse(hushreel_plan(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA));
    std::vector<std::string> actions;
    for (const json &s : plan["streams"])
        actions.push_back(s["action"]);
    EXPECT_EQ(actions, (std::vector<std::string>{"copy", "remove", "copy", "remove"})) << plan.dump();
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    hushreel_free(id);
    const auto packets = [](const std::string &file, int stream) {
        return fx::run("ffprobe -v error -of json -show_data_hash md5 -select_streams " + std::to_string(stream) +
                       " -show_entries packet=pts,dts,duration,size,flags,data_hash " + fx::quote(file));
    };
    const json streams = fx::ffprobe(out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1]["id"], "0x3");
    EXPECT_EQ(packets(out, 0), packets(in, 0));
    EXPECT_EQ(packets(out, 1), packets(in, 2));
}

// Bytes in the media data that no chunk uses stay, where they were among
// the kept ones.
TEST(BoxCopyChoice, KeepsMediaDataBytesNoChunkUses) {
    const std::string marker = "bytes no chunk uses";
    const std::string in = patched("box_unused_bytes.mp4", [&marker](std::string &b) {
        const auto moov = b.rfind("moov") - 4;
        const auto mdat = b.find("mdat") - 4;
        const uint32_t size = static_cast<uint32_t>(moov - mdat + marker.size());
        b = b.substr(0, mdat) + be32(size) + b.substr(mdat + 4, moov - mdat - 4) + marker + b.substr(moov);
    });
    const std::string out = fx::path("box_unused_bytes_out.mp4");
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    EXPECT_EQ(fx::parse(hushreel_result(id))["method"], "boxes");
    hushreel_free(id);
    const std::string bytes = fx::read_file(out);
    EXPECT_EQ(bytes.find(marker) + marker.size(), bytes.rfind("moov") - 4);
    EXPECT_EQ(kept_packets(out), kept_packets(in));
}

// Runs of a megabyte and more go by copy_file_range, and where the kernel
// will not copy between the two file systems (into tmpfs), through the read
// buffer: either way the output is the same, and its packets the input's.
TEST(BoxCopyChoice, LongRunsGiveTheSameOutputEitherWay) {
    // Audio in packets of a second: the video between them runs over 1 MiB.
    const std::string in = fx::make("box_long_runs.mov", "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=3 "
                                                         "-f lavfi -i sine=duration=3:samples_per_frame=44100 "
                                                         "-c:v mpeg4 -q:v 1 -c:a pcm_s16le");
    std::vector<std::string> outs = {fx::path("box_long_runs_out.mov")};
    char shm[] = "/dev/shm/hushreel-box-XXXXXX";
    const bool have_shm = mkdtemp(shm) != nullptr;
    if (have_shm) outs.push_back(std::string(shm) + "/out.mov");
    for (const std::string &out : outs) {
        const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), HUSHREEL_KEEP_METADATA);
        ASSERT_GE(id, 0);
        ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
        EXPECT_EQ(fx::parse(hushreel_result(id))["method"], "boxes");
        hushreel_free(id);
        EXPECT_EQ(kept_packets(out), kept_packets(in)) << out;
    }
    if (have_shm) {
        EXPECT_EQ(fx::file_md5(outs[1]), fx::file_md5(outs[0]));
        std::remove(outs[1].c_str());
        rmdir(shm);
    }
}

// The plain start remuxes and says nothing of a method; a job without
// metadata kept, or with another extension, remuxes too.
TEST(BoxCopyChoice, OnlyForMetadataKeptIntoTheSameKindOfFile) {
    const std::string in = faststart_mp4();
    const std::string mov = fx::path("box_choice.mov");
    const std::string mp4 = fx::path("box_choice.mp4");
    EXPECT_EQ(fx::parse(hushreel_plan(in.c_str(), mov.c_str(), HUSHREEL_KEEP_METADATA))["method"], "remux");
    EXPECT_FALSE(fx::parse(hushreel_plan(in.c_str(), mp4.c_str(), 0)).contains("method"));
    const int32_t id = hushreel_start(in.c_str(), mp4.c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    EXPECT_EQ(std::string(hushreel_result(id)).find("method"), std::string::npos);
    hushreel_free(id);
}

// A timecode track, which MP4's muxer refuses, is kept by the copy by
// boxes: nothing is left out under HUSHREEL_DROP_UNSTORABLE either.
TEST(BoxCopyChoice, LeavesNothingOutThatTheMuxerWouldRefuse) {
    const std::string in =
        fx::make("box_camera.mp4", video + " " + tone + " -c:v mpeg4 -c:a aac -timecode 01:00:00:00 -write_tmcd 1");
    const std::string out = fx::path("box_camera_out.mp4");
    constexpr uint32_t options = HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE;
    const json plan = fx::parse(hushreel_plan(in.c_str(), out.c_str(), options));
    EXPECT_EQ(plan["method"], "boxes");
    EXPECT_EQ(plan["dropped_streams"], json::array());
    EXPECT_EQ(plan["streams"][2]["action"], "copy");
    const int32_t id = hushreel_start_with(in.c_str(), out.c_str(), options);
    ASSERT_GE(id, 0);
    ASSERT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
    EXPECT_EQ(fx::parse(hushreel_result(id))["dropped_streams"], json::array());
    hushreel_free(id);
    const json streams = fx::ffprobe(out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1]["codec_type"], "data");
}

} // namespace
