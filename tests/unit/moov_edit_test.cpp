// The movie box after its audio tracks go: each case is a moov made of
// tracks with references, and the moov expected after the edit, byte for
// byte (track references, chapter re-pointing, the object descriptor, the
// movie's duration, box sizes).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moov_edit.h"
#include "moov_tracks.h"
#include "moov_write.h"

namespace {

using refs = std::vector<std::pair<std::string, std::vector<uint32_t>>>;

// The model from which trak() builds a track box. duration goes into both the track header and the
// media header; the movie and the media both use a timescale of 1000, so one number serves for
// both. references keeps its order, which matters because the result is compared byte for byte.
struct track {
    uint32_t id;
    const char *handler;
    bool enabled;
    uint32_t duration;
    refs references;
};

// The braces build the string from four characters, so zero bytes are kept; 1000 becomes 00 00 03
// e8.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The size counts the 8 header bytes too. Since the payload is finished before it is wrapped, the
// sizes of nested boxes come out right from the inside outwards.
std::string box(const std::string &type, const std::string &payload) {
    return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// The word before the payload holds the version in its top byte and the flags in the other three,
// so flags below 0x1000000 mean version 0.
std::string full(const std::string &type, uint32_t flags, const std::string &payload) {
    return box(type, be32(flags) + payload);
}

std::string trak(const track &t) {
    std::string tref;
    for (const auto &[type, ids] : t.references) {
        std::string list;
        for (const uint32_t id : ids)
            list += be32(id);
        tref += box(type, list);
    }
    // Every table has zero entries, so the tracks have no samples and no chunk offsets to move.
    // stsz needs two words, the common sample size and then the count.
    const std::string tables = full("stsd", 0, be32(0)) + full("stts", 0, be32(0)) + full("stsc", 0, be32(0)) +
                               full("stsz", 0, be32(0) + be32(0)) + full("stco", 0, be32(0));
    const std::string mdia = full("mdhd", 0, be32(0) + be32(0) + be32(1000) + be32(t.duration) + be32(0)) +
                             full("hdlr", 0, be32(0) + t.handler + std::string(13, '\0')) +
                             box("minf", box("stbl", tables));
    const std::string tkhd = full("tkhd", t.enabled ? 1 : 0,
                                  be32(0) + be32(0) + be32(t.id) + be32(0) + be32(t.duration) + std::string(60, '\0'));
    // An empty tref is not written at all, which is what the edit must produce when it takes out a
    // track's last reference.
    return box("trak", tkhd + (tref.empty() ? "" : box("tref", tref)) + box("mdia", mdia));
}

// An MP4 initial object descriptor: profiles 1 to 5, then an ES_ID_Inc per ID.
std::string iods(const std::vector<uint32_t> &ids, uint8_t audio_profile) {
    // The explicit length keeps the leading zero byte, at which a plain literal would end. The
    // body is 7 bytes plus 6 per ID, 25 for three IDs, and its length is written as one byte,
    // which in this format holds up to 127.
    std::string body = std::string("\x00\x4f\x01\x02", 4) + static_cast<char>(audio_profile) + "\x04\x05";
    for (const uint32_t id : ids)
        body += "\x0e\x04" + be32(id);
    return full("iods", 0, "\x10" + std::string(1, static_cast<char>(body.size())) + body);
}

std::string moov(const std::vector<track> &tracks, uint32_t duration, const std::string &object_descriptor) {
    std::string children =
        full("mvhd", 0, be32(0) + be32(0) + be32(1000) + be32(duration) + std::string(80, '\0')) + object_descriptor;
    for (const track &t : tracks)
        children += trak(t);
    return box("moov", children);
}

// The identity mapping is enough here because the chunk offset tables are empty.
bool same_offset(const void *, uint64_t in, uint64_t *out) {
    *out = in;
    return true;
}

// audio lists the IDs marked before planning; out may lack further tracks that have to go with
// them. An empty iods list means the movie has no iods box, not one without IDs.
struct edit_case {
    const char *what;
    std::vector<track> in;
    std::vector<uint32_t> audio;
    std::vector<track> out; // the tracks left, as they should be
    std::vector<uint32_t> iods_in, iods_out;
};

// The video is shorter than the audio on purpose: without the audio the movie's duration must fall
// from 1000 to 900, unless another kept track still lasts 1000.
const track VIDEO{1, "vide", true, 900, {}};
const track AUDIO{2, "soun", true, 1000, {}};

// In the list read by index, {2, 1} becomes {0, 1}, so that 1 stays in second place. In the vdep
// case, 7 names no track of the movie and is still kept, since only references to removed tracks
// go.
const edit_case CASES[] = {
    {"nothing refers to the audio", {VIDEO, AUDIO}, {2}, {VIDEO}, {1, 2}, {1}},
    {"FFmpeg's chapters: every track refers to the chapter track, which stays referred to",
     {{1, "vide", true, 900, {{"chap", {3}}}}, {2, "soun", true, 1000, {{"chap", {3}}}}, {3, "text", false, 1000, {}}},
     {2},
     {{1, "vide", true, 900, {{"chap", {3}}}}, {3, "text", false, 1000, {}}},
     {},
     {}},
    {"chapters only the audio referred to: from the first enabled kept track, which gets a tref",
     {{4, "vide", false, 900, {}}, VIDEO, {2, "soun", true, 1000, {{"chap", {3}}}}, {3, "text", false, 1000, {}}},
     {2},
     {{4, "vide", false, 900, {}}, {1, "vide", true, 900, {{"chap", {3}}}}, {3, "text", false, 1000, {}}},
     {},
     {}},
    {"chapters only the audio referred to, into a kept tref",
     {{1, "vide", true, 900, {{"tmcd", {5}}}},
      {2, "soun", true, 1000, {{"chap", {3}}}},
      {3, "text", false, 1000, {}},
      {5, "tmcd", true, 900, {}}},
     {2},
     {{1, "vide", true, 900, {{"tmcd", {5}}, {"chap", {3}}}}, {3, "text", false, 1000, {}}, {5, "tmcd", true, 900, {}}},
     {},
     {}},
    {"an index-read list keeps its places: the removed ID becomes 0",
     {{1, "vide", true, 900, {{"mpod", {2, 1}}}}, AUDIO},
     {2},
     {{1, "vide", true, 900, {{"mpod", {0, 1}}}}},
     {},
     {}},
    {"elsewhere the removed ID is taken out; a type left empty goes",
     {{1, "vide", true, 900, {{"vdep", {2, 7}}, {"sync", {2}}}}, AUDIO},
     {2},
     {{1, "vide", true, 900, {{"vdep", {7}}}}},
     {},
     {}},
    {"a tref left empty goes", {{1, "vide", true, 900, {{"sync", {2}}}}, AUDIO}, {2}, {VIDEO}, {}, {}},
    {"a hint track that names the audio goes with it, a metadata track that describes only it too",
     {VIDEO,
      AUDIO,
      {6, "hint", true, 1000, {{"hint", {1, 2}}}},
      {8, "meta", true, 1000, {{"cdsc", {2}}}},
      {9, "meta", true, 1000, {{"cdsc", {1, 2}}}}},
     {2},
     {VIDEO, {9, "meta", true, 1000, {{"cdsc", {1}}}}},
     {1, 2, 6},
     {1}},
};

class MoovEdit : public ::testing::TestWithParam<edit_case> {};

TEST_P(MoovEdit, GivesTheExpectedMoov) {
    const edit_case &c = GetParam();
    const std::string in = moov(c.in, 1000, c.iods_in.empty() ? "" : iods(c.iods_in, 0x29));
    uint32_t duration = 0;
    for (const track &t : c.out)
        duration = std::max(duration, t.duration);
    const std::string expected = moov(c.out, duration, c.iods_out.empty() ? "" : iods(c.iods_out, 0xff));

    const auto *bytes = reinterpret_cast<const uint8_t *>(in.data());
    moov_boxes m{};
    ASSERT_EQ(read_moov(bytes, in.size(), &m), nullptr);
    // make_unique sets the array to false, which the or-assignment below relies on.
    const auto removed = std::make_unique<bool[]>(m.tracks.size);
    for (size_t i = 0; i < m.tracks.size; ++i)
        for (const uint32_t id : c.audio)
            removed[i] = removed[i] || m.tracks.data[i].id == id;
    bool *flags = removed.get();
    moov_edit e{};
    // The flags are input and output: tracks that must go with the audio are added to them, as
    // with the hint track 6 when only 2 was marked. The checks and the write below need the
    // completed flags, so the plan comes first.
    ASSERT_EQ(plan_moov_edit(bytes, m, flags, &e), nullptr);
    // Offsets into the moov (auxiliary information there) may name kept bytes only.
    for (size_t i = 0; i < m.tracks.size; ++i)
        EXPECT_EQ(moov_byte_kept(e, payload_offset(m.tracks.data[i].trak)), !removed[i]) << i;
    // The plan's size alone decides the length of the buffer, so the comparison with the expected
    // bytes checks that size as well.
    std::string out(e.size, '\0');
    EXPECT_EQ(write_moov(bytes, m, flags, e, same_offset, nullptr, reinterpret_cast<uint8_t *>(out.data())), nullptr);
    EXPECT_EQ(out, expected);
    release(&e);
    release(&m);
}

// Test names may hold only letters, digits and underscores, so the index is used instead of the
// descriptive text, which has spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, MoovEdit, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<edit_case> &info) {
                             return "case_" + std::to_string(info.index);
                         });

// Refused, so that the job goes the remux way.
TEST(MoovEdit, RefusesWhatItDoesNotFullyUnderstand) {
    const std::string tracks = trak(VIDEO) + trak(AUDIO);
    const std::string mvhd = full("mvhd", 0, std::string(96, '\0'));
    const std::pair<const char *, std::string> refused[] = {
        {"fragments", box("moov", mvhd + tracks + box("mvex", ""))},
        {"a compressed movie box", box("moov", box("cmov", ""))},
        {"a child past its parent", box("moov", mvhd + tracks).substr(0, 8) + be32(4000) + "trak"},
        {"item locations",
         box("moov",
             mvhd + tracks +
                 full("meta", 0, full("hdlr", 0, std::string(20, '\0')) + full("iloc", 0, std::string(4, '\0'))))},
        {"two tracks with one ID", box("moov", mvhd + trak(VIDEO) + trak(VIDEO))},
    };
    for (const auto &[what, bytes] : refused) {
        std::string sized = bytes;
        // The cut-down case still carries the size of the full movie box. Setting it to the real
        // 16 bytes leaves the child's claim of 4000 as the one thing to refuse; for the other
        // cases the number does not change.
        const std::string size = be32(static_cast<uint32_t>(sized.size()));
        sized.replace(0, 4, size);
        moov_boxes m{};
        EXPECT_NE(read_moov(reinterpret_cast<const uint8_t *>(sized.data()), sized.size(), &m), nullptr) << what;
        // Releasing must also work after a refused read, which is why m starts zeroed.
        release(&m);
    }
}

} // namespace
