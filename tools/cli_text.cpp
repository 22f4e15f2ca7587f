// Text helpers of the hushreel command; see cli_text.h.
#include "cli_text.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

// The JSON readers build no tree: they walk the text with these skippers, which hand on a position
// or null. The terminating NUL is no space, so the walk stops there at the latest.
const char *skip_space(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    return p;
}

// p is at the opening quote; returns the position past the closing one, or
// null when the text ends first.
const char *skip_string(const char *p) {
    // Starts past the opening quote, which would otherwise end the string at once.
    for (++p; *p != '\0'; ++p) {
        if (*p == '\\') {
            // Steps over the escaped character too, so that \" does not end the string. A
            // backslash as the very last character returns null, before the loop could step past
            // the terminator.
            if (*++p == '\0') return nullptr;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return nullptr;
}

// Returns the position past the value at p, or null for malformed text.
const char *skip_value(const char *p) {
    p = skip_space(p);
    if (*p == '"') return skip_string(p);
    if (*p == '{' || *p == '[') {
        // One depth counts braces and brackets alike. In {"a":[1,"]"]} it goes 1, 2, then 1 at the
        // bare ']' and 0 at the '}', where the value ends.
        int depth = 0;
        while (*p != '\0') {
            if (*p == '"') {
                // Strings are skipped whole, so that a brace or bracket inside one does not change
                // the depth.
                p = skip_string(p);
                if (!p) return nullptr;
                continue;
            }
            if (*p == '{' || *p == '[') ++depth;
            if ((*p == '}' || *p == ']') && --depth == 0) return p + 1;
            ++p;
        }
        return nullptr;
    }
    // A number, true, false or null runs up to the next ',', closing mark or end of text. An empty
    // one, as in {"a":}, is malformed and gives null.
    const char *start = p;
    while (*p != '\0' && *p != ',' && *p != '}' && *p != ']')
        ++p;
    return p == start ? nullptr : p;
}

// Moves past a ',' between members or elements; null at the end of the
// object or array, or on malformed text.
const char *next_item(const char *p) {
    p = skip_value(p);
    if (!p) return nullptr;
    p = skip_space(p);
    // The position returned is the start of the next member's name or the next element, with the
    // space before it skipped.
    return *p == ',' ? skip_space(p + 1) : nullptr;
}

// The next character of text: its length in bytes and the columns it takes
// on a terminal, by the user's locale (wide characters take two); where the
// locale cannot read it, one column for each UTF-8 character.
struct character {
    // At least 1 when made by next_character(), so a loop that adds it always advances.
    size_t bytes;
    // May be 0, for a combining mark that is drawn over the character before it.
    size_t columns;
};

// text must not be at its terminator: the fallback takes one byte without looking at it. Callers
// test for the end first.
character next_character(const char *text) {
    mbstate_t state{};
    wchar_t wide = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): safe with a state of its own
    const size_t n = std::mbrtowc(&wide, text, MB_LEN_MAX, &state);
    // mbrtowc() returns (size_t)-1 for an invalid sequence and (size_t)-2 for an incomplete one.
    // Neither is a length, so both go to the fallback.
    if (n != 0 && n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2)) {
        const int width = ::wcwidth(wide);
        // wcwidth() gives -1 for a character that cannot be printed; it is counted as one column,
        // since a cast to size_t would make it huge.
        return {n, width < 0 ? 1 : static_cast<size_t>(width)};
    }
    size_t bytes = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so E2 82 AC is taken as one character of 3
    // bytes. The NUL does not have that form and ends the loop.
    while ((static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        ++bytes;
    return {bytes, 1};
}

// The length in bytes of text's first characters that fit in `columns`.
size_t bytes_within(const char *text, size_t columns) {
    size_t used = 0, bytes = 0;
    while (text[bytes] != '\0') {
        const character c = next_character(text + bytes);
        // A wide character with one column left stays out, so the result may fill one column less
        // than asked. A mark of no width still joins a full line, and so stays with its letter.
        if (used + c.columns > columns) break;
        used += c.columns;
        bytes += c.bytes;
    }
    return bytes;
}

// Cuts text to `columns` columns at a word's end: after the last whole
// field (fields are parted by two spaces) that fits, else the last whole
// word, else inside a word but never inside a character.
void cut_at_word(char *text, size_t columns) {
    const size_t fits = bytes_within(text, columns);
    if (text[fits] == '\0') return;
    size_t cut = fits;
    // Two spaces right after the part that fits mean that a field ends exactly there, and nothing
    // has to be given up. Otherwise "45.0%  0:04 / 0:10  3.2x" cut to 22 columns keeps "45.0%
    // 0:04 / 0:10  3.", whose last double space is at 18, and becomes "45.0%  0:04 / 0:10".
    if (text[fits] != ' ' || text[fits + 1] != ' ') {
        const std::string head(text, fits);
        const size_t field = head.rfind("  ");
        const size_t word = head.rfind(' ');
        if (field != std::string::npos && field > 0)
            cut = field;
        else if (word != std::string::npos && word > 0)
            cut = word;
    }
    // Fields may be parted by more than two spaces, as padded figures are; the rest of such a gap
    // goes too.
    while (cut > 0 && text[cut - 1] == ' ')
        --cut;
    text[cut] = '\0';
}

} // namespace

// Returns a position in the caller's text, not a copy: the text runs on past the value, so each
// reader finds the value's end itself. A null object gives null, which lets calls be nested
// without a check between them. Of two members with the same key the first is taken.
const char *json_member(const char *object, const char *key) {
    if (!object) return nullptr;
    const char *p = skip_space(object);
    if (*p != '{') return nullptr;
    const size_t key_len = std::strlen(key);
    p = skip_space(p + 1);
    while (p && *p == '"') {
        const char *name = p + 1;
        const char *after = skip_string(p);
        if (!after) return nullptr;
        // after is past the closing quote, so after - 1 - name is the name's length. The lengths
        // are compared first, so that "stream" does not match "streams". Names are compared as
        // written, escapes included.
        const bool match = static_cast<size_t>(after - 1 - name) == key_len && std::memcmp(name, key, key_len) == 0;
        p = skip_space(after);
        if (*p != ':') return nullptr;
        p = skip_space(p + 1);
        if (match) return p;
        // Skips the whole value, nested objects with it: for key "b", {"a":{"b":1},"b":2} gives
        // the 2.
        p = next_item(p);
    }
    return nullptr;
}

// Walks from the first element at each call, so the time grows with index.
const char *json_element(const char *array, size_t index) {
    if (!array) return nullptr;
    const char *p = skip_space(array);
    if (*p != '[') return nullptr;
    p = skip_space(p + 1);
    // Without this, element 0 of an empty array would be the position of its ']'.
    if (*p == ']') return nullptr;
    // In [10,20] with index 2, the step past 20 meets ']' and gives null, which ends the loop and
    // is the answer.
    for (size_t i = 0; p && i < index; ++i)
        p = next_item(p);
    return p;
}

// Digits are read by from_chars(), which takes no notice of the locale and reports a number too
// large for int64_t as an error.
bool json_int(const char *object, const char *key, int64_t *out) {
    const char *value = json_member(object, key);
    if (!value) return false;
    const char *end = value + std::strlen(value);
    int64_t parsed = 0;
    const auto [stop, ec] = std::from_chars(value, end, parsed);
    // The number must be followed by the end of its value: 3.5 stops at the '.' and is refused,
    // not cut to 3. stop can at most be at the terminator, which may be read.
    if (ec != std::errc{} || (*stop != ',' && *stop != '}' && *stop != ']')) return false;
    *out = parsed;
    return true;
}

// Takes whole numbers as well, so 45 reads as 45.0. from_chars() expects a '.' in every locale,
// where strtod() would follow the user's decimal sign.
bool json_double(const char *object, const char *key, double *out) {
    const char *value = json_member(object, key);
    if (!value) return false;
    const char *end = value + std::strlen(value);
    double parsed = 0;
    const auto [stop, ec] = std::from_chars(value, end, parsed);
    if (ec != std::errc{} || (*stop != ',' && *stop != '}' && *stop != ']')) return false;
    *out = parsed;
    return true;
}

bool json_bool(const char *object, const char *key, bool *out) {
    const char *value = json_member(object, key);
    if (!value) return false;
    // Only the first letters are compared, because the text goes on after the value. A string
    // "true" begins with its quote and does not match.
    if (std::strncmp(value, "true", 4) == 0) {
        *out = true;
        return true;
    }
    if (std::strncmp(value, "false", 5) == 0) {
        *out = false;
        return true;
    }
    return false;
}

bool json_string(const char *object, const char *key, char *dst, size_t cap) {
    const char *value = json_member(object, key);
    // skip_string() makes sure that there is a closing quote, which the loop below relies on to
    // stop. With cap 0 there is no room even for the terminator.
    if (!value || *value != '"' || !skip_string(value) || cap == 0) return false;
    size_t count = 0;
    // One byte is kept for the terminator: "hello" with cap 4 gives "hel". A cut string still
    // returns true.
    for (const char *p = value + 1; *p != '"' && count + 1 < cap; ++p) {
        char c = *p;
        if (c == '\\') {
            c = *++p;
            switch (c) {
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                default: break; // '"', '\\' and '/' stand for themselves
            }
        }
        dst[count++] = c;
    }
    dst[count] = '\0';
    return true;
}

// Counts in the same way as bytes_within(), so a text measured here and one cut there agree on the
// width.
size_t text_columns(const char *text) {
    size_t columns = 0;
    while (*text != '\0') {
        const character c = next_character(text);
        columns += c.columns;
        text += c.bytes;
    }
    return columns;
}

std::string display_name(const char *name) {
    std::string shown;
    // In a locale of single bytes, iswprint() would turn the bytes of a UTF-8 name into '?', so
    // that test is left to multibyte locales.
    const bool multibyte = MB_CUR_MAX > 1;
    for (const char *p = name; *p != '\0';) {
        const auto byte = static_cast<unsigned char>(*p);
        // Control bytes are replaced before any decoding, so a newline or an escape sequence in a
        // file name cannot move the cursor or split a message.
        if (byte < 0x20 || byte == 0x7F) {
            shown += '?';
            ++p;
            continue;
        }
        mbstate_t state{};
        wchar_t wide = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): safe with a state of its own
        const size_t n = std::mbrtowc(&wide, p, MB_LEN_MAX, &state);
        const bool read = n != 0 && n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2);
        // A sequence that the locale cannot read is copied as it is, with the length that
        // next_character() gives it.
        const size_t bytes = read ? n : next_character(p).bytes;
        if (read && multibyte && std::iswprint(static_cast<wint_t>(wide)) == 0)
            shown += '?';
        else
            shown.append(p, bytes);
        p += bytes;
    }
    return shown;
}

void fit_label(const char *text, size_t columns, char *dst, size_t cap) {
    if (cap == 0) return;
    const size_t width = text_columns(text);
    size_t used = 0;
    // Text that fits is copied whole and padded below; cap may still cut it, as it counts bytes
    // and not columns.
    if (width <= columns) {
        std::snprintf(dst, cap, "%s", text);
        used = width;
    } else if (columns > 0) {
        // The head and the tail, which tells names that differ at either end apart.
        const size_t head = bytes_within(text, (columns - 1) / 2);
        // The tail gets what the '~' and the head leave over. "abcdefghij" in 6 columns has head
        // "ab" (5 / 2 = 2) and 6 - 1 - 2 = 3 columns of tail, which gives "ab~hij".
        const size_t tail_columns = columns - 1 - text_columns(std::string(text, head).c_str());
        const char *tail = text + head;
        // Drops whole characters from the front until the rest fits. A wide one may leave the tail
        // a column short, which the padding makes up.
        while (text_columns(tail) > tail_columns)
            tail += next_character(tail).bytes;
        std::snprintf(dst, cap, "%.*s~%s", static_cast<int>(head), text, tail);
        used = text_columns(dst);
    } else {
        dst[0] = '\0';
    }
    size_t len = std::strlen(dst);
    // The padding stops at cap, so a small buffer gives fewer columns than asked.
    for (; used < columns && len + 1 < cap; ++used)
        dst[len++] = ' ';
    dst[len] = '\0';
}

std::vector<std::string> wrap_text(const char *text, size_t columns) {
    if (*text == '\0') return {std::string()};
    std::vector<std::string> lines;
    const char *p = text;
    while (*p != '\0') {
        // Zero columns are treated as one, so that each line can take something.
        const size_t fits = bytes_within(p, columns > 0 ? columns : 1);
        size_t cut = fits;
        // A line that ends at the text's end or before a space is whole already. "one two three"
        // in 6 columns would break inside "two", so the cut goes back to just after the first
        // space, and "one" is the line.
        if (p[fits] != '\0' && p[fits] != ' ') {
            // Back to the last space within the line, when there is one.
            size_t space = fits;
            while (space > 0 && p[space - 1] != ' ')
                --space;
            if (space > 0) cut = space;
        }
        // A wide character is taken even where it does not fit: with a cut of 0 the loop would
        // never end.
        if (cut == 0) cut = next_character(p).bytes; // a column too narrow for one character
        std::string line(p, cut);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(std::move(line));
        p += cut;
        while (*p == ' ')
            ++p;
    }
    return lines;
}

void append_json_string(std::string &dst, const char *text) {
    static const char hex[] = "0123456789abcdef";
    dst += '"';
    for (const char *p = text; *p != '\0'; ++p) {
        // As a plain char, which may be signed, a byte of 0x80 or more could be negative and would
        // pass for a control byte.
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '"' || byte == '\\') {
            dst += '\\';
            dst += *p;
        } else if (byte < 0x20 || byte == 0x7F) {
            dst += "\\u00";
            dst += hex[byte >> 4];
            dst += hex[byte & 0xF];
        } else {
            dst += *p; // UTF-8, and bytes that are not, as they are
        }
    }
    dst += '"';
}

// Points into path and lives as long as it does. A path that ends in '/' gives "".
const char *file_name_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Only the last name is searched, so the dot in "a.d/clip" counts for nothing. "clip.tar.gz" gives
// ".gz" and ".profile" gives "". Having no extension is the name's terminator, not null.
const char *file_extension_of(const char *path) {
    const char *name = file_name_of(path);
    const char *dot = std::strrchr(name, '.');
    return dot && dot != name ? dot : name + std::strlen(name);
}

std::string system_reason(int error) {
    char text[256];
    // The GNU form may return a constant string and leave text unused, so its result counts, not
    // the buffer. It is copied into the std::string before text goes out of scope.
    return strerror_r(error, text, sizeof text); // the GNU form returns the text
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/clip.mkv" the part before the slash would be empty, which names no folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

void format_bytes(int64_t bytes, char *dst, size_t cap) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Small counts are printed exactly, without a decimal; negative ones come here too.
    if (bytes < 1024) {
        std::snprintf(dst, cap, "%lld B", static_cast<long long>(bytes));
        return;
    }
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit, however large the value. 3221225472 bytes are 3145728 KiB, then 3072
    // MiB, then 3, which prints "3.0 GiB".
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    std::snprintf(dst, cap, "%.1f %s", value, units[unit]);
}

void format_bitrate(int64_t bits_per_second, char *dst, size_t cap) {
    const auto bps = static_cast<double>(bits_per_second);
    // The unit is chosen on the integer, and the larger units get two decimals: 128000 gives "128
    // kb/s" and 4250000 gives "4.25 Mb/s".
    if (bits_per_second < 1000)
        std::snprintf(dst, cap, "%lld b/s", static_cast<long long>(bits_per_second));
    else if (bits_per_second < 1000000)
        std::snprintf(dst, cap, "%.0f kb/s", bps / 1e3);
    else if (bits_per_second < 1000000000)
        std::snprintf(dst, cap, "%.2f Mb/s", bps / 1e6);
    else
        std::snprintf(dst, cap, "%.2f Gb/s", bps / 1e9);
}

void format_clock(int64_t ms, bool millis, char *dst, size_t cap) {
    const long long total = ms > 0 ? static_cast<long long>(ms) : 0;
    // Rounds down, so 7999 ms shows as 0:07. 3723250 ms are 3723 s: 1 hour, 3723 / 60 % 60 = 2
    // minutes and 3 seconds, "1:02:03".
    const long long seconds = total / 1000;
    const long long hours = seconds / 3600;
    int n = hours > 0 ? std::snprintf(dst, cap, "%lld:%02lld:%02lld", hours, seconds / 60 % 60, seconds % 60)
                      : std::snprintf(dst, cap, "%lld:%02lld", seconds / 60, seconds % 60);
    // snprintf() returns the length that it wanted, so n may be past the buffer. The milliseconds
    // are added only when the clock fitted whole.
    if (millis && n > 0 && static_cast<size_t>(n) < cap)
        std::snprintf(dst + n, cap - static_cast<size_t>(n), ".%03lld", total % 1000);
}

// The label and the figures are made first, since the bar gets only the columns that they leave.
void draw_progress_line(const char *label, size_t label_columns, const progress_sample &sample, int columns, char *dst,
                        size_t cap) {
    constexpr int MIN_BAR = 5, MAX_BAR = 30;
    if (cap == 0) return;

    char name[256] = "";
    if (label) {
        // One byte less than the buffer, so that the space that parts the label from the rest has
        // room.
        fit_label(label, label_columns, name, sizeof name - 1);
        std::strncat(name, " ", sizeof name - std::strlen(name) - 1);
    }

    char processed[32], total[32], speed[32];
    format_clock(sample.processed_ms, false, processed, sizeof processed);
    if (sample.total_ms > 0)
        format_clock(sample.total_ms, false, total, sizeof total);
    else
        std::snprintf(total, sizeof total, "?");
    // At the job's first moment no time has passed, and the division would be by zero; "-" stands
    // for the speed then. 4000 ms processed in 1250 ms give "3.2x".
    if (sample.wall_ms > 0) {
        const double times = static_cast<double>(sample.processed_ms) / static_cast<double>(sample.wall_ms);
        std::snprintf(speed, sizeof speed, times < 100 ? "%.1fx" : "%.0fx", times);
    } else
        std::snprintf(speed, sizeof speed, "-");
    char tail[160];
    std::snprintf(tail, sizeof tail, " %5.1f%%  %s / %s  %s  %lld packets", sample.percent, processed, total, speed,
                  static_cast<long long>(sample.packets));

    // Signed, as a narrow terminal makes it negative. The 1 is the column left free at the end,
    // the 2 are the brackets. With 80 columns, a name of 21 and a tail of 40, room is 16.
    const long room = static_cast<long>(columns) - 1 - static_cast<long>(text_columns(name)) -
                      static_cast<long>(std::strlen(tail)) - 2;
    // The 3 extra bytes hold the two brackets and the terminator.
    char bar[MAX_BAR + 3] = "";
    if (room >= MIN_BAR) {
        const int width = room < MAX_BAR ? static_cast<int>(room) : MAX_BAR;
        // Only the bar is held to 0 to 100 percent; the figure in the tail shows the sample as it
        // came.
        const double share = sample.percent < 0 ? 0 : sample.percent > 100 ? 1 : sample.percent / 100.0;
        // Rounds down, so the bar is full only at 100 percent: 45 percent of 16 columns is 7.2,
        // drawn as 7.
        const int filled = static_cast<int>(share * width);
        bar[0] = '[';
        for (int i = 0; i < width; ++i)
            bar[1 + i] = i < filled ? '#' : ' ';
        bar[width + 1] = ']';
        bar[width + 2] = '\0';
    }

    // Without a bar the tail's first space is left out, since the name already ends with one.
    std::snprintf(dst, cap, "%s%s%s", name, bar, bar[0] != '\0' ? tail : tail + 1);
    // The last guard for lines whose figures alone are too wide. A width of 1 or less leaves an
    // empty line.
    cut_at_word(dst, columns > 1 ? static_cast<size_t>(columns - 1) : 0);
}
