// Text helpers of the hushreel command: reading the library's JSON reports,
// file names, human units and the terminal progress line. Pure functions on
// caller-owned buffers; nothing here calls the library.
#ifndef HUSHREEL_CLI_TEXT_H
#define HUSHREEL_CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The value of member `key` of the JSON object that starts at `object` (its
// '{'), or null when the object has no such member. Only the object's own
// members are searched, never those of nested objects or text in strings.
const char *json_member(const char *object, const char *key);

// Element `index` of the JSON array that starts at `array` (its '['), or
// null past its end.
const char *json_element(const char *array, size_t index);

// Readers of a member's value; each returns false when the member is absent
// or of another type, and then leaves *out untouched.
bool json_int(const char *object, const char *key, int64_t *out);
bool json_double(const char *object, const char *key, double *out);
bool json_bool(const char *object, const char *key, bool *out);
// Copies the string's text with its escapes undone, cut to fit cap.
bool json_string(const char *object, const char *key, char *dst, size_t cap);

// The columns that text takes on a terminal: by the user's locale
// (LC_CTYPE), where wide characters take two; one a UTF-8 character where
// the locale cannot read it.
size_t text_columns(const char *text);

// The name as a terminal can show it, as ls shows names there: each control
// character, and in a multibyte locale each character that it cannot print
// (C1 controls), becomes '?'; every other byte stays as it is.
std::string display_name(const char *name);

// Copies text to dst in exactly `columns` columns: padded with spaces, or
// shortened in the middle with a '~', never inside a character.
void fit_label(const char *text, size_t columns, char *dst, size_t cap);

// Breaks text into lines of at most `columns` columns, at spaces where it
// can (the spaces at a break are dropped), inside a word only where a word
// alone is wider; never inside a character. One empty line for empty text.
std::vector<std::string> wrap_text(const char *text, size_t columns);

// Appends text as a JSON string: quotes, backslashes and control bytes
// escaped, every other byte as it is, so that a name that is not UTF-8 comes
// out byte for byte (a strict parser may refuse that line).
void append_json_string(std::string &dst, const char *text);

// The part of path after its last '/'.
const char *file_name_of(const char *path);

// The extension of the file name at the end of path, from its last '.'
// (a leading dot starts no extension); "" when it has none.
const char *file_extension_of(const char *path);

// The system's words for an errno value ("No such file or directory").
std::string system_reason(int error);

// The folder that holds path: "." for a bare name, "/" for one in the root.
std::string folder_of(const std::string &path);

// "0 B", "999 B", "1.5 KiB", "12.3 MiB", "1.50 GiB": binary multiples.
void format_bytes(int64_t bytes, char *dst, size_t cap);
// "800 b/s", "128 kb/s", "2.10 Mb/s": decimal multiples, as bit rates go.
void format_bitrate(int64_t bits_per_second, char *dst, size_t cap);
// "0:07", "12:34", "1:02:03"; with millis, "0:07.250". Negative times as 0.
void format_clock(int64_t ms, bool millis, char *dst, size_t cap);

// One sample of a running job, as the progress line shows it.
struct progress_sample {
    double percent;
    int64_t processed_ms;
    int64_t total_ms; // 0 when the input's duration is unknown
    int64_t packets;
    int64_t wall_ms; // time since the job started, for the speed
};

// Draws the progress line "LABEL [#####     ]  45.0%  0:04 / 0:10  3.2x
// 1234 packets" into dst. The label, when not null, takes label_columns
// columns (see fit_label), so that the lines of several jobs line up. The
// line is cut to fit `columns` - 1 columns, so that a terminal never wraps
// it; the bar shrinks first, and is left out when there is no room for it;
// then the figures go from the end, whole: the line is cut after the last
// one that fits, never inside one.
void draw_progress_line(const char *label, size_t label_columns, const progress_sample &sample, int columns, char *dst,
                        size_t cap);

#endif
