// What a copy keeps where it deliberately differs from ffmpeg's stream copy
// ("ffmpeg -i IN -map 0 -map -0:a -c copy OUT"), looked at on disk with
// ffprobe, exiftool and mkvmerge: the index of an MP4/MOV placed as the
// input's was, the input's own encoder tag, Apple's and Android's metadata
// keys in a MOV, and a Matroska cover picture kept as an attachment.
#include <gtest/gtest.h>
#include <hushreel.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "job.h"

namespace {

using nlohmann::json;

const std::string tiny_av = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2";
constexpr uint32_t KEEP = HUSHREEL_KEEP_METADATA;

// H.264 and AAC in MP4: the index after the media data (as muxers write by
// default), before it (fast start), or leading fragments.
std::string index_last_mp4() {
    return fx::make("index_last.mp4", tiny_av + " -c:v libx264 -c:a aac -metadata title=Last");
}

std::string fast_start_mp4() {
    return fx::make("fast_start.mp4", tiny_av + " -c:v libx264 -c:a aac -movflags +faststart");
}

std::string fragmented_mp4() {
    return fx::make("fragmented.mp4", tiny_av + " -c:v libx264 -c:a aac -movflags frag_keyframe+empty_moov");
}

// A phone's clip with Apple's metadata keys (place, make, model, software,
// local date), a title, two chapters and a video language, written in
// fragments: a MOV written back as .mov is otherwise copied by editing its
// boxes (box_copy_test.cpp), which keeps every key byte for byte; in
// fragments it is remuxed.
std::string phone_mov() {
    const std::string chapters = fx::write_text("keeps_chapters.txt", ";FFMETADATA1\n"
                                                                      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                                                                      "title=one\n[CHAPTER]\nTIMEBASE=1/1000\n"
                                                                      "START=1000\nEND=2000\ntitle=two\n");
    return fx::make("phone.mov", tiny_av + " -i " + fx::quote(chapters) +
                                     " -map 0:v -map 1:a -map_chapters 2 -c:v libx264 -c:a aac"
                                     " -movflags use_metadata_tags+frag_keyframe+empty_moov"
                                     " -metadata com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/"
                                     " -metadata com.apple.quicktime.make=Apple"
                                     " -metadata com.apple.quicktime.model=iPhone"
                                     " -metadata com.apple.quicktime.software=17.1"
                                     " -metadata com.apple.quicktime.creationdate=2024-05-01T12:00:00+0200"
                                     " -metadata com.android.version=14 -metadata title=Holiday"
                                     " -metadata creation_time=2024-05-01T10:00:00Z -metadata:s:v language=eng");
}

std::string cover_jpeg() {
    return fx::make("keeps_cover.jpg", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
}

// Streams: 0 H.264, 1 audio, 2 a JPEG cover attachment, which libavformat
// shows as a video stream of one frame (attached_pic).
std::string cover_mkv() {
    return fx::make("cover.mkv", tiny_av + " -c:v libx264 -c:a aac -attach " + fx::quote(cover_jpeg()) +
                                     " -metadata:s:t mimetype=image/jpeg -metadata:s:t title=Front");
}

// An MP4 whose "encoder" names the camera that wrote it: ffmpeg's own
// name in the file, overwritten with one of the same length.
std::string camera_mp4(std::string *own) {
    const std::string made = fx::make("lavf_named.mp4", tiny_av + " -c:v libx264 -c:a aac");
    const std::string ident = fx::ffprobe(made)["format"]["tags"].value("encoder", "");
    EXPECT_FALSE(ident.empty());
    *own = std::string(ident.size(), '1').replace(0, 6, "Camera");
    std::string bytes = fx::read_file(made);
    const size_t at = bytes.find(ident);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, ident.size(), *own);
    const std::string file = fx::path("camera.mp4");
    fx::write_file(file, bytes);
    return file;
}

std::string output_of(const std::string &in, const std::string &name, std::optional<uint32_t> options) {
    const std::string out = fx::path(name);
    const int32_t id =
        options ? hushreel_start_with(in.c_str(), out.c_str(), *options) : hushreel_start(in.c_str(), out.c_str());
    EXPECT_GE(id, 0);
    EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    hushreel_free(id);
    return out;
}

// The top-level boxes of an MP4/MOV file, by type, in order.
std::vector<std::string> top_level_boxes(const std::string &file) {
    const std::string bytes = fx::read_file(file);
    std::vector<std::string> types;
    uint64_t at = 0;
    auto byte = [&bytes](uint64_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])); };
    while (at + 8 <= bytes.size()) {
        uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        types.push_back(bytes.substr(at + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = size << 8 | byte(at + 8 + i);
        }
        if (size < 8) break;
        at += size;
    }
    return types;
}

bool index_first(const std::string &file) {
    const std::vector<std::string> boxes = top_level_boxes(file);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end()) << file;
    return moov < mdat;
}

// A tag of a ffprobe tag list, its name in any case; empty when absent.
std::string tag_value(const json &tags, const std::string &name, std::string *found_name = nullptr) {
    for (const auto &[key, value] : tags.items()) {
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (lower != name) continue;
        if (found_name) *found_name = key;
        return value.get<std::string>();
    }
    return "";
}

struct RemuxKeeps : ::testing::Test {
    void TearDown() override { fx::free_all(); }
};

// An MP4/MOV output has its index where the input had it: first for a fast
// start input and for a fragmented one (whose fragments it writes as one
// movie), last otherwise. ffmpeg's copy puts it last every time. The
// streams' packets stay the input's.
TEST_F(RemuxKeeps, IndexComesFirstWhereTheInputsDid) {
    const struct {
        const char *name;
        std::string (*input)();
        const char *extension;
        bool first;
    } cases[] = {
        {"fast_start_to_mp4", fast_start_mp4, ".mp4", true},  {"fast_start_to_mov", fast_start_mp4, ".mov", true},
        {"fast_start_to_m4v", fast_start_mp4, ".m4v", true},  {"fragmented_to_mp4", fragmented_mp4, ".mp4", true},
        {"phone_mov_to_mp4", phone_mov, ".mp4", true},        {"index_last_to_mp4", index_last_mp4, ".mp4", false},
        {"index_last_to_mov", index_last_mp4, ".mov", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        ASSERT_EQ(index_first(in), c.first) << "the fixture's own layout";
        const std::string out = output_of(in, std::string("index_") + c.name + c.extension, KEEP);
        EXPECT_EQ(index_first(out), c.first);
        const std::vector<std::string> in_hashes = fx::stream_hashes(in);
        const std::vector<std::string> out_hashes = fx::stream_hashes(out);
        ASSERT_FALSE(out_hashes.empty());
        EXPECT_EQ(out_hashes[0], in_hashes[0]);
    }
}

// The second pass that moves the index forward reads the output back: when
// that read fails, the output is half moved, and the job fails with nothing
// at the output's name.
TEST_F(RemuxKeeps, FailedReadBackFailsTheJob) {
    const std::string in = fast_start_mp4();
    const std::string out = fx::path("read_back_failed.mp4");
    std::string command = "env -i";
    for (const std::string &setting :
         fx::shim_environment({"HUSHREEL_TEST_READ_BACK_EIO=1"}, HUSHREEL_TEST_IO_FAULT_SHIM))
        command += " " + fx::quote(setting);
    command += " " + fx::quote(HUSHREEL_TEST_JOB_RUNNER) + " finish " + fx::quote(in) + " " + fx::quote(out);
    const std::string printed = fx::run(command);
    const json result = json::parse(printed, nullptr, false);
    ASSERT_TRUE(result.is_object()) << printed;
    EXPECT_EQ(result.value("state", -1), HUSHREEL_STATE_FAILED) << printed;
    EXPECT_EQ(result.value("error", ""), "write trailer failed") << printed;
    EXPECT_FALSE(fx::exists(out));
    EXPECT_EQ(fx::count_entries(fx::scratch(), ".hushreel-"), 0);
}

// libavformat names itself as the encoder of every file it writes, where
// ffmpeg's copy keeps that name; a copy keeps the input's own encoder tag
// when it keeps metadata, and has none when it keeps none. Matroska, whose
// header must name a muxing application, still names libavformat there,
// which its demuxer shows as the encoder when no tag says otherwise.
TEST_F(RemuxKeeps, EncoderIsTheInputsOwnOrNone) {
    std::string own;
    const std::string in = camera_mp4(&own);
    ASSERT_EQ(tag_value(fx::ffprobe(in)["format"]["tags"], "encoder"), own);
    const struct {
        const char *extension;
        std::optional<uint32_t> options;
        const char *tag; // as the container's demuxer names it
        bool kept;
    } cases[] = {
        {".mp4", KEEP, "encoder", true},  {".mov", KEEP, "encoder", true},          {".mkv", KEEP, "encoder", true},
        {".avi", KEEP, "software", true}, {".mp4", std::nullopt, "encoder", false}, {".mov", 0, "encoder", false},
        {".avi", 0, "software", false},   {".mkv", std::nullopt, "encoder", false},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.extension) + (c.kept ? " keeping metadata" : " plain"));
        const std::string out = output_of(in, "encoder_" + std::to_string(row++) + c.extension, c.options);
        const json tags = fx::ffprobe(out)["format"].value("tags", json::object());
        std::string name;
        const std::string value = tag_value(tags, c.tag, &name);
        if (c.kept)
            EXPECT_EQ(value, own) << tags;
        else if (std::string(c.extension) == ".mkv")
            EXPECT_TRUE(name == "encoder" && value.rfind("Lavf", 0) == 0) << "the muxing application: " << tags;
        else
            EXPECT_EQ(value, "") << tags;
    }
}

// exiftool's tags of a group (Keys, UserData, ItemList, QuickTime), by name.
json exif_group(const std::string &file, const std::string &group) {
    const json all = json::parse(fx::run("exiftool -j -G1 -a " + fx::quote(file) + " 2>/dev/null"), nullptr, false);
    json tags = json::object();
    if (!all.is_array() || all.empty()) return tags;
    for (const auto &[key, value] : all[0].items())
        if (key.rfind(group + ":", 0) == 0) tags[key.substr(group.size() + 1)] = value;
    return tags;
}

// A MOV output of a phone's clip keeps Apple's and Android's keys as
// QuickTime metadata keys, which ffmpeg's copy leaves out; the MOV muxer
// then writes every other tag (the title here) as a key too, under the
// name libavformat reads it back by. The brands and the creation time stay
// where the muxer writes them (the file type box, the movie header), not
// repeated as keys; chapters and stream tags are as ever.
TEST_F(RemuxKeeps, MovKeepsDeviceKeys) {
    const std::string in = phone_mov();
    // As the command copies: the chapters' own text track is left out,
    // the muxer writes the chapters anew.
    const std::string out = output_of(in, "phone_copy.mov", KEEP | HUSHREEL_DROP_UNSTORABLE);
    const json in_view = fx::ffprobe(in);
    const json out_view = fx::ffprobe(out);
    const json &in_tags = in_view["format"]["tags"];
    const json &out_tags = out_view["format"]["tags"];
    for (const auto &[key, value] : in_tags.items())
        EXPECT_EQ(out_tags.value(key, ""), value.get<std::string>() == "2024-05-01T10:00:00Z"
                                               ? "2024-05-01T10:00:00.000000Z" // from the movie header
                                               : value.get<std::string>())
            << key;
    EXPECT_EQ(out_view["streams"][0]["tags"], in_view["streams"][0]["tags"]);

    const json chapters =
        json::parse(fx::run("ffprobe -v error -of json -show_chapters " + fx::quote(out) + " 2>/dev/null"));
    ASSERT_EQ(chapters["chapters"].size(), 2U) << chapters;
    EXPECT_EQ(chapters["chapters"][1]["tags"].value("title", ""), "two");

    // ffmpeg wrote its own encoder and creation time into the fixture as
    // keys; the copy has the creation time in the movie header only.
    json expected_keys = exif_group(in, "Keys");
    expected_keys.erase("CreationTime");
    const json keys = exif_group(out, "Keys");
    EXPECT_EQ(keys, expected_keys);
    for (const char *name : {"GPSCoordinates", "Make", "Model", "Software", "CreationDate", "Title"})
        EXPECT_TRUE(keys.contains(name)) << name << ": " << keys;
    EXPECT_EQ(exif_group(out, "QuickTime").value("CreateDate", ""), "2024:05:01 10:00:00");
}

// A Matroska cover picture stays an attachment, with its name, MIME type,
// description and bytes, where ffmpeg's copy makes it a video track of one
// frame. A plain job keeps the name and MIME type an attachment cannot be
// stored without. An MP4 stores it as its cover art, as ffmpeg's copy does;
// a MOV cannot store it.
TEST_F(RemuxKeeps, CoverStaysAnAttachment) {
    const std::string in = cover_mkv();
    const std::string jpeg_md5 = fx::file_md5(cover_jpeg());
    const struct {
        const char *name;
        std::optional<uint32_t> options;
        const char *description;
    } cases[] = {{"keeping_metadata", KEEP, "Front"}, {"plain", std::nullopt, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = output_of(in, std::string("cover_") + c.name + ".mkv", c.options);
        const json identified = json::parse(fx::run("mkvmerge -J " + fx::quote(out)), nullptr, false);
        ASSERT_TRUE(identified.is_object());
        ASSERT_EQ(identified["tracks"].size(), 1U) << identified["tracks"];
        EXPECT_EQ(identified["tracks"][0].value("type", ""), "video");
        ASSERT_EQ(identified["attachments"].size(), 1U) << identified;
        const json &attachment = identified["attachments"][0];
        EXPECT_EQ(attachment.value("file_name", ""), "keeps_cover.jpg");
        EXPECT_EQ(attachment.value("content_type", ""), "image/jpeg");
        EXPECT_EQ(attachment.value("description", ""), c.description);
        const std::string extracted = fx::path(std::string("extracted_") + c.name + ".jpg");
        fx::run("mkvextract " + fx::quote(out) + " attachments 1:" + fx::quote(extracted) + " >/dev/null");
        EXPECT_EQ(fx::file_md5(extracted), jpeg_md5);
        // libavformat shows it as it showed the input's.
        const json stream = fx::ffprobe(out)["streams"][1];
        EXPECT_EQ(stream.value("codec_name", ""), "mjpeg");
        EXPECT_EQ(stream["disposition"].value("attached_pic", 0), 1);
        EXPECT_EQ(fx::stream_hashes(out),
                  std::vector<std::string>({fx::stream_hashes(in)[0], fx::stream_hashes(in)[2]}));
    }

    const std::string ffmpegs = fx::make("ffmpeg_cover.mkv", "-i " + fx::quote(in) + " -map 0 -map -0:a -c copy");
    const json theirs = json::parse(fx::run("mkvmerge -J " + fx::quote(ffmpegs)), nullptr, false);
    EXPECT_EQ(theirs["tracks"].size(), 2U) << "ffmpeg's copy: the cover as a video track";

    // MOV's muxer would take the cover and write it nowhere (it stores
    // cover art only in MP4's iTunes list), as ffmpeg's copy loses it: the
    // job leaves it out and says so, or fails naming it.
    const std::string mov = fx::path("cover_copy.mov");
    for (const uint32_t options : {KEEP | HUSHREEL_DROP_UNSTORABLE, KEEP}) {
        const int32_t id = hushreel_start_with(in.c_str(), mov.c_str(), options);
        ASSERT_GE(id, 0);
        const int32_t state = fx::wait_final(id);
        const json result = json::parse(hushreel_result(id));
        hushreel_free(id);
        if (options & HUSHREEL_DROP_UNSTORABLE) {
            ASSERT_EQ(state, HUSHREEL_STATE_DONE) << result;
            EXPECT_EQ(result["dropped_streams"], json::array({2})) << result;
            EXPECT_EQ(fx::ffprobe(mov)["streams"].size(), 1U);
            EXPECT_EQ(fx::run("rm -f " + fx::quote(mov)), "");
        } else {
            EXPECT_EQ(state, HUSHREEL_STATE_FAILED) << result;
            EXPECT_EQ(result.value("refused_stream", -1), 2) << result;
            EXPECT_FALSE(fx::exists(mov));
        }
    }

    const std::string mp4 = output_of(in, "cover_copy.mp4", KEEP);
    const json mp4_view = fx::ffprobe(mp4);
    ASSERT_EQ(mp4_view["streams"].size(), 2U);
    EXPECT_EQ(mp4_view["streams"][1]["disposition"].value("attached_pic", 0), 1);
    EXPECT_EQ(exif_group(mp4, "ItemList").count("CoverArt"), 1U) << exif_group(mp4, "ItemList");
}

} // namespace
