// JSON text pieces shared by the job reports, the probe and the plan.
#ifndef HUSHREEL_REPORT_H
#define HUSHREEL_REPORT_H

#include <cstddef>
#include <cstdint>

// Copies src into dst as the body of a JSON string: a backslash goes before
// '"' and '\\', bytes 0x01-0x1F become \u00XX with lower-case hex digits,
// every other byte is kept as it is (text that is not UTF-8 included). Stops
// before the first item that does not fit, so an escape is never split: an
// escape of six bytes is taken while count + 6 < cap, every other item while
// count + 2 < cap (count being the bytes written so far). Writes at most cap
// bytes, the terminator included.
void json_escape(const char *src, char *dst, size_t cap);

// json_escape for text that comes from a file (a handler's name, an
// attachment's file name), which may be any bytes: each byte that does not
// belong to a well-formed UTF-8 character becomes '?', and a character is
// never cut in two where the text does not fit, so the body is always valid
// JSON.
void json_escape_file_text(const char *src, char *dst, size_t cap);

// Prints value in fixed notation with the given number of decimals, always
// with a decimal point whatever the process's locale, with the digits that
// printf's "%.*f" gives in the C locale. Returns dst.
const char *format_fixed(double value, int decimals, char *dst, size_t cap);

// The progress percentage of a job: processed of total (1 where total is not
// positive), multiplied first, capped at 100.0, and 100.0 for a done job.
double progress_percent(int64_t processed_ms, int64_t total_ms, int32_t state);

// Prints at dst + *len within cap and advances *len, never past the text
// that fits.
__attribute__((format(printf, 4, 5))) void append_text(char *dst, size_t *len, size_t cap, const char *format, ...);

// Appends ,"dropped_streams":[...] with the listed indexes, the first ones
// of count, and ,"dropped_more":K for the count past them.
void append_dropped_list(char *dst, size_t *len, size_t cap, const int32_t *listed, int32_t count);

// Appends ,"method":"boxes" or ,"method":"remux": how a job that keeps
// metadata copies.
void append_method(char *dst, size_t *len, size_t cap, bool by_boxes);

// Appends ,"reason":"..." with the system's words for a negative FFmpeg
// error code (av_strerror), JSON-escaped; nothing for code >= 0.
void append_reason(char *dst, size_t *len, size_t cap, int code);

// Appends ,"verified":{"streams":N,"packets":M}, what a read-back compared.
void append_verified(char *dst, size_t *len, size_t cap, int32_t streams, int64_t packets);

// Appends ,"difference":{"stream":S,"packet":P,"what":"..."}, the first
// difference a read-back found; stream and packet only where not negative.
void append_difference(char *dst, size_t *len, size_t cap, int32_t stream, int64_t packet, const char *what);

// A stream's type as the reports name it: "video", "audio", "subtitle" or
// "other", for an AVMediaType.
const char *media_type_word(int codec_type);

#endif
