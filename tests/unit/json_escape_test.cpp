// The escaper for text inside JSON strings, and the locale-independent
// printing of fractional numbers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"

namespace {

// Both ends are included. The counter is unsigned int because an unsigned char could not pass
// 0xff: with last = 0xff it would wrap to 0 and the loop would not end.
std::string bytes_from(unsigned first, unsigned last) {
    std::string s;
    for (unsigned b = first; b <= last; ++b)
        s += static_cast<char>(b);
    return s;
}

std::string repeat(const std::string &piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// The escapes of the bytes first..last, in order.
std::string control_escapes(unsigned first, unsigned last) {
    std::string s;
    for (unsigned b = first; b <= last; ++b) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", b);
        s += escape;
    }
    return s;
}

// One call of an escaper and the text it must leave. cap is the whole size of the destination,
// terminator included. src is handed over through c_str(), so a NUL inside it would end the source
// early.
struct escape_case {
    const char *name;
    std::string src;
    size_t cap;
    std::string expected;
};

const std::vector<escape_case> &escape_cases() {
    // The caps pin one rule: a piece is copied only if the terminator still fits after it, and a
    // plain byte needs as much room as a two-byte pair. With cap 5, "abc" leaves two bytes, too
    // few for another pair and its terminator, so a plain d is left out as well. An escape takes
    // six: 341 of them fill 2046 bytes and fit in 2048 with the terminator, while a 342nd would
    // need 2052.
    static const std::vector<escape_case> cases = {
        {"empty", "", 256, ""},
        {"plain", "abc", 256, "abc"},
        {"quote", "a\"b", 256, "a\\\"b"},
        {"backslash", "a\\b", 256, "a\\\\b"},
        {"line feed escaped", "a\nb", 256, "a\\u000ab"},
        {"tab escaped", "a\tb", 256, "a\\u0009b"},
        {"every control byte escaped in lower-case hex", bytes_from(0x01, 0x1f), 256, control_escapes(0x01, 0x1f)},
        {"controls around a quote", "\t\"\r\n", 256, "\\u0009\\\"\\u000d\\u000a"},
        {"space, bang and 0x7F kept",
         " !a\x7f"
         "b",
         256,
         " !a\x7f"
         "b"},
        {"UTF-8 letter kept", "\xc3\xa9", 256, "\xc3\xa9"},
        {"every byte from 0x80 kept", bytes_from(0x80, 0xff), 256, bytes_from(0x80, 0xff)},
        {"invalid UTF-8 kept", "\xff\xfe\xc3", 256, "\xff\xfe\xc3"},
        {"cap 5 plain stops at cap-2", "abcdef", 5, "abc"},
        {"cap 5 quote pair reaches cap-1", "ab\"c", 5, "ab\\\""},
        {"cap 5 backslash pair reaches cap-1", "ab\\c", 5, "ab\\\\"},
        {"cap 5 quote that does not fit is left out whole", "abc\"", 5, "abc"},
        {"cap 5 an escape that does not fit ends the copy",
         "a\x01"
         "bcd",
         5, "a"},
        {"cap 7 one escape fills it", "\x1f", 7, "\\u001f"},
        {"cap 6 one escape does not fit", "\x1f", 6, ""},
        {"cap 8 a byte and an escape fill it", "a\x01", 8, "a\\u0001"},
        {"cap 7 a byte and an escape do not fit", "a\x01", 7, "a"},
        {"cap 3 one pair fills it", "\"x", 3, "\\\""},
        {"cap 3 plain", "ab", 3, "a"},
        {"255 quotes with cap 512 copied whole", repeat("\"", 255), 512, repeat("\\\"", 255)},
        {"255 backslashes with cap 512 copied whole", repeat("\\", 255), 512, repeat("\\\\", 255)},
        {"300 plain with cap 256", repeat("x", 300), 256, repeat("x", 254)},
        {"253 plain and a quote with cap 256", repeat("x", 253) + "\"", 256, repeat("x", 253) + "\\\""},
        {"254 plain and a quote with cap 256", repeat("x", 254) + "\"", 256, repeat("x", 254)},
        {"quotes cut between pairs", repeat("\"", 10), 8, repeat("\\\"", 3)},
        {"341 control bytes with cap 2048 copied whole", repeat("\x01", 341), 2048, repeat("\\u0001", 341)},
        {"342 control bytes with cap 2048 cut between escapes", repeat("\x01", 342), 2048, repeat("\\u0001", 341)},
    };
    return cases;
}

TEST(JsonEscape, TableOfCases) {
    constexpr unsigned char GUARD = 0xA5;
    constexpr size_t GUARD_BYTES = 16;
    for (const escape_case &c : escape_cases()) {
        SCOPED_TRACE(c.name);
        // The guard value fills the whole buffer, not just the 16 bytes past cap. No zero byte is
        // there before the call, so a terminator found afterwards must have been written by
        // json_escape.
        std::vector<unsigned char> buffer(c.cap + GUARD_BYTES, GUARD);
        char *dst = reinterpret_cast<char *>(buffer.data());
        json_escape(c.src.c_str(), dst, c.cap);

        // The search stops at cap, so a missing terminator gives length == cap and fails the
        // assertion instead of running on into the guard bytes.
        const size_t length = strnlen(dst, c.cap);
        ASSERT_LT(length, c.cap) << "no terminator within cap bytes";
        EXPECT_EQ(std::string(dst, length), c.expected);
        for (size_t i = c.cap; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], GUARD) << "byte " << i << " written beyond cap " << c.cap;
        // A cut never leaves a lone backslash at the end.
        size_t trailing = 0;
        // Whole escapes leave an even run of backslashes at the end: a source backslash cut right
        // after its pair ends in two. The length test comes first because for an empty result
        // length - 1 would wrap around.
        while (trailing < length && dst[length - 1 - trailing] == '\\')
            ++trailing;
        EXPECT_EQ(trailing % 2, 0u);
    }
}

// The source is read only up to the byte at which the copy stops, so a
// source without a terminator beyond that point is never overrun (the
// sanitizer build checks the read).
TEST(JsonEscape, ReadsNoFurtherThanTheCut) {
    // With 5 bytes of room the copy stops at d, after "abc". Looking at d is allowed, but one
    // element further lies outside the vector's storage.
    std::vector<char> src = {'a', 'b', 'c', 'd'}; // no terminator
    char dst[5];
    json_escape(src.data(), dst, sizeof dst);
    EXPECT_STREQ(dst, "abc");
}

// Text from a file is any bytes; its escape is always well-formed UTF-8.
TEST(JsonEscapeFileText, TableOfCases) {
    // Each byte that is not part of a valid character becomes its own question mark, so a
    // three-byte surrogate gives three. Cuts fall between characters: 79 two-byte letters take 158
    // bytes plus the terminator, which fits in 160, while an 80th would need 161.
    const escape_case cases[] = {
        {"UTF-8 kept", "\xc3\xa9t\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xac", 256,
         "\xc3\xa9t\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xac"},
        {"stray bytes become ?",
         "a\xff\xfe"
         "b\x80",
         256, "a??b?"},
        {"a lead without its tail", "a\xc3", 256, "a?"},
        {"an overlong form", "\xc0\xaf", 256, "??"},
        {"a surrogate", "\xed\xa0\x80", 256, "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 256, "????"},
        {"escapes as json_escape", "\"\t", 256, "\\\"\\u0009"},
        {"a character that does not fit is left out whole", "ab\xe2\x98\x83", 5, "ab"},
        {"a four-byte character cut", "a\xf0\x9f\x8e\xac", 4, "a"},
        {"long text cut at a character", repeat("\xc3\xa9", 200), 160, repeat("\xc3\xa9", 79)},
    };
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The block is exactly cap bytes, so a write past cap leaves the vector's storage, where
        // the sanitizer build can see it.
        std::vector<char> dst(c.cap);
        json_escape_file_text(c.src.c_str(), dst.data(), c.cap);
        EXPECT_EQ(std::string(dst.data()), c.expected);
    }
}

struct fixed_case {
    double value;
    int decimals;
};

// format_fixed must give exactly the digits of printf's "%.*f" in the C
// locale, ties and values just either side of them included.
TEST(FormatFixed, MatchesPrintfInTheCLocale) {
    // A null locale argument only queries the setting. snprintf takes its decimal point from the
    // locale, so under another one the expected strings themselves could be wrong.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    // Some of these are true ties in binary and some only look like ties. 0.25 is exact and gives
    // 0.2 at one decimal, rounding to even; the double for 0.15 lies just below and gives 0.1, the
    // one for 0.05 just above and also gives 0.1. Negative zero must keep its sign, and 5e-324 is
    // the smallest positive double.
    const double values[] = {0.0,
                             -0.0,
                             0.05,
                             0.15,
                             0.25,
                             0.35,
                             0.45,
                             0.0005,
                             0.0015,
                             0.6665,
                             1.0 / 3.0,
                             2.0 / 3.0,
                             28.75,
                             61.25,
                             62.5,
                             99.94999999999999,
                             99.95,
                             99.95000000000002,
                             100.0,
                             30000.0 / 1001.0,
                             24000.0 / 1001.0,
                             25.0,
                             -1.25,
                             -0.05,
                             123456789.125,
                             2147483647.0,
                             -2147483648.0,
                             1e15 + 0.5,
                             5e-324};
    for (const double value : values) {
        for (const int decimals : {1, 3}) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
            char actual[64];
            const char *returned = format_fixed(value, decimals, actual, sizeof actual);
            // This compares addresses: the caller's own buffer must come back, so that a call can
            // stand directly inside an expression. The text is compared next.
            EXPECT_EQ(returned, actual);
            EXPECT_STREQ(actual, expected) << "value " << value << " with " << decimals << " decimals";
        }
    }
}

} // namespace
