// The command's text helpers: the progress line it draws, human units and
// the reading of the library's JSON reports.
#include "cli_text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The line with the label in its own width.
std::string line(const char *label, const progress_sample &sample, int columns) {
    char text[512];
    draw_progress_line(label, label ? text_columns(label) : 0, sample, columns, text, sizeof text);
    return text;
}

TEST(ProgressLine, DrawsBarPercentTimesSpeedAndPackets) {
    const progress_sample half{50.0, 5000, 10000, 1234, 2500};
    EXPECT_EQ(line(nullptr, half, 120), "[###############               ]  50.0%  0:05 / 0:10  2.0x  1234 packets");
    EXPECT_EQ(line("clip.mkv", half, 120),
              "clip.mkv [###############               ]  50.0%  0:05 / 0:10  2.0x  1234 packets");
}

TEST(ProgressLine, BarFillFollowsThePercent) {
    const struct {
        double percent;
        const char *bar;
    } cases[] = {
        {0.0, "[                              ]"},   {3.3, "[                              ]"},  // under one cell of 30
        {3.4, "[#                             ]"},   {99.9, "[############################# ]"}, // full only at 100
        {100.0, "[##############################]"},
    };
    for (const auto &c : cases) {
        const std::string text = line(nullptr, {c.percent, 0, 1000, 0, 0}, 120);
        EXPECT_EQ(text.substr(0, 32), c.bar) << c.percent;
    }
}

TEST(ProgressLine, UnknownDurationAndNoElapsedTime) {
    EXPECT_EQ(line(nullptr, {100.0, 65000, 0, 7, 0}, 80),
              "[##############################] 100.0%  1:05 / ?  -  7 packets");
}

TEST(ProgressLine, LongTimesAndHighSpeed) {
    EXPECT_EQ(line(nullptr, {25.0, 3723000, 14892000, 10, 1000}, 100),
              "[#######                       ]  25.0%  1:02:03 / 4:08:12  3723x  10 packets");
}

TEST(ProgressLine, NeverWiderThanTheTerminal) {
    const progress_sample sample{42.0, 4200, 10000, 99, 1000};
    const std::string tail = "  42.0%  0:04 / 0:10  4.2x  99 packets";
    for (int columns : {120, 60, 50, 44, 43, 30, 10, 1}) {
        const std::string text = line("name.mkv", sample, columns);
        EXPECT_LE(static_cast<int>(text.size()), columns > 1 ? columns - 1 : 0) << columns;
    }
    // The bar shrinks first: at 60 columns it takes what is left.
    std::string bar = "[";
    bar.append(7, '#').append(12, ' ').append("]").append(tail);
    EXPECT_EQ(line(nullptr, sample, 60), bar);
    // Without room for a five-cell bar, the line goes without one.
    EXPECT_EQ(line(nullptr, sample, 43), tail.substr(1));
    // Narrower still, the figures go from the end, each whole.
    EXPECT_EQ(line(nullptr, sample, 30), " 42.0%  0:04 / 0:10  4.2x");
    EXPECT_EQ(line(nullptr, sample, 20), " 42.0%  0:04 / 0:10");
    EXPECT_EQ(line(nullptr, sample, 10), " 42.0%");
}

TEST(ProgressLine, LabelsTakeOneWidthAndLongOnesAreShortenedInTheMiddle) {
    // 30 characters, each two bytes in UTF-8, in 24 columns: 11 of the head,
    // a '~' and 12 of the tail.
    std::string name = "a";
    for (int i = 0; i < 28; ++i)
        name += "\xc3\xa9";
    name += "z";
    char text[512];
    draw_progress_line(name.c_str(), 24, {0.0, 0, 0, 0, 0}, 200, text, sizeof text);
    std::string expected = "a";
    for (int i = 0; i < 10; ++i)
        expected += "\xc3\xa9";
    expected += "~";
    for (int i = 0; i < 11; ++i)
        expected += "\xc3\xa9";
    expected += "z [";
    EXPECT_EQ(std::string(text).substr(0, expected.size()), expected);
    // A short label is padded, so that the bars of several lines line up.
    draw_progress_line("\xc3\xa9.mkv", 8, {0.0, 0, 0, 0, 0}, 200, text, sizeof text);
    EXPECT_EQ(std::string(text).substr(0, 11), "\xc3\xa9.mkv    [");
}

TEST(TextColumns, CountsCharactersNotBytes) {
    EXPECT_EQ(text_columns(""), 0U);
    EXPECT_EQ(text_columns("clip.mkv"), 8U);
    EXPECT_EQ(text_columns("caf\xc3\xa9"), 4U);
    char fitted[32];
    fit_label("abcdefghij", 5, fitted, sizeof fitted);
    EXPECT_STREQ(fitted, "ab~ij");
    fit_label("abc", 0, fitted, sizeof fitted);
    EXPECT_STREQ(fitted, "");
}

TEST(TextColumns, ControlCharactersShowAsQuestionMarks) {
    EXPECT_EQ(display_name("clip.mkv"), "clip.mkv");
    EXPECT_EQ(display_name("tab\there\nnew\x1b[31mred\x7f.mkv"), "tab?here?new?[31mred?.mkv");
    // Bytes that are not UTF-8 stay as they are, in any locale.
    EXPECT_EQ(display_name("latin1-\xe9.mkv"), "latin1-\xe9.mkv");
    EXPECT_EQ(display_name("caf\xc3\xa9.mkv"), "caf\xc3\xa9.mkv");
}

TEST(TextColumns, WrapsAtSpacesWithinTheColumns) {
    using lines = std::vector<std::string>;
    EXPECT_EQ(wrap_text("", 10), lines{""});
    EXPECT_EQ(wrap_text("short", 10), lines{"short"});
    EXPECT_EQ(wrap_text("refused: output file exists", 12), (lines{"refused:", "output file", "exists"}));
    // A word wider than the column is cut; a space at the cut is dropped.
    EXPECT_EQ(wrap_text("abcdefghij klm", 4), (lines{"abcd", "efgh", "ij", "klm"}));
    // Never inside a character: each of these takes two bytes.
    EXPECT_EQ(wrap_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), (lines{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
    for (const std::string &line : wrap_text("3 files: 2 done, 0 failed, 1 refused, 0 cancelled; 1.2 MiB saved", 20))
        EXPECT_LE(text_columns(line.c_str()), 20U) << line;
}

TEST(Units, Bytes) {
    const struct {
        int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},        {1023, "1023 B"},       {1024, "1.0 KiB"},
        {1536, "1.5 KiB"}, {12898508, "12.3 MiB"}, {1610612736, "1.5 GiB"},
        {-5, "-5 B"},
    };
    for (const auto &c : cases) {
        char text[48];
        format_bytes(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

TEST(Units, BitRatesAndClocks) {
    char text[48];
    format_bitrate(800, text, sizeof text);
    EXPECT_STREQ(text, "800 b/s");
    format_bitrate(128000, text, sizeof text);
    EXPECT_STREQ(text, "128 kb/s");
    format_bitrate(2100000, text, sizeof text);
    EXPECT_STREQ(text, "2.10 Mb/s");
    format_clock(7250, true, text, sizeof text);
    EXPECT_STREQ(text, "0:07.250");
    format_clock(3723004, true, text, sizeof text);
    EXPECT_STREQ(text, "1:02:03.004");
    format_clock(-40, false, text, sizeof text);
    EXPECT_STREQ(text, "0:00");
}

TEST(Json, ReadsMembersOfTheObjectItself) {
    // "state" inside the path and inside a nested object must not be found.
    const char *report = "{\"nested\":{\"state\":9},\"out_path\":\"a\\\"state\\\":7\\\\b\",\"state\":3,\"ok\":true,"
                         "\"percent\":62.5,\"list\":[1,{\"x\":2}],\"tail\":-12}";
    int64_t state = 0, tail = 0;
    EXPECT_TRUE(json_int(report, "state", &state));
    EXPECT_EQ(state, 3);
    EXPECT_TRUE(json_int(report, "tail", &tail));
    EXPECT_EQ(tail, -12);
    bool ok = false;
    EXPECT_TRUE(json_bool(report, "ok", &ok));
    EXPECT_TRUE(ok);
    double percent = 0;
    EXPECT_TRUE(json_double(report, "percent", &percent));
    EXPECT_DOUBLE_EQ(percent, 62.5);
    char path[64];
    EXPECT_TRUE(json_string(report, "out_path", path, sizeof path));
    EXPECT_STREQ(path, "a\"state\":7\\b");
    EXPECT_FALSE(json_int(report, "x", &state));
    EXPECT_FALSE(json_int(report, "ok", &state)); // wrong type
    EXPECT_FALSE(json_string(report, "state", path, sizeof path));
    EXPECT_EQ(json_member(report, "missing"), nullptr);
}

TEST(Json, WalksArraysAndCutsLongStrings) {
    const char *report = "{\"streams\":[{\"index\":0,\"codec\":\"h264\"},{\"index\":1,\"codec\":\"aac\"}]}";
    const char *streams = json_member(report, "streams");
    int64_t index = -1;
    char codec[3];
    EXPECT_TRUE(json_int(json_element(streams, 1), "index", &index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(json_string(json_element(streams, 0), "codec", codec, sizeof codec));
    EXPECT_STREQ(codec, "h2");
    EXPECT_EQ(json_element(streams, 2), nullptr);
    EXPECT_EQ(json_element("[]", 0), nullptr);
}

TEST(Json, MalformedTextFindsNothing) {
    int64_t value = 0;
    for (const char *text :
         {"", "[]", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":\"x", "{\"b\":1 \"a\":2}", "{\"a\":12x}"}) {
        EXPECT_FALSE(json_int(text, "a", &value)) << text;
    }
    EXPECT_EQ(value, 0);
}

} // namespace
