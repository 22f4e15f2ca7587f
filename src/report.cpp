// The JSON reports of a job, and the escaper for text inside JSON strings.
#include "report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "error_texts.h"
#include "session.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

namespace {

// The reply to an id that names no job, {"error":"bad id"}, put together
// when the library is compiled.
constexpr auto BAD_ID_REPLY = [] {
    constexpr std::string_view parts[] = {"{\"error\":\"", BAD_ID, "\"}"};
    // The extra element is one the loops below do not reach. The braces zero the array, so it
    // stays '\0' and data() can be returned as a C string.
    std::array<char, parts[0].size() + parts[1].size() + parts[2].size() + 1> reply{};
    size_t length = 0;
    // length runs on across the parts, so they land end to end with no terminator between them.
    for (const std::string_view part : parts)
        for (const char c : part)
            reply[length++] = c;
    return reply;
}();
// Room for one escaped path. A path that grows past it in escaping is cut at the end of an item,
// not inside an escape.
constexpr size_t SCRATCH_CAP = 2048;
// Room for each short text: the error, the reason and the difference. With a failed part's path
// they take at most 3 * 511 + 2047 = 3580 bytes, which leaves over 500 of RESULT_CAP for the keys,
// the numbers and the closing brace.
constexpr size_t ERROR_ESCAPE_CAP = 512;

// Appends the streams a job left out. The count is loaded once, with
// acquire ordering, so the indexes it covers are visible.
void append_dropped_streams(session *s, char *dst, size_t *len, size_t cap) {
    const int32_t count = std::atomic_ref<int32_t>(s->dropped_count).load(std::memory_order_acquire);
    append_dropped_list(dst, len, cap, s->dropped_streams, count);
}

// The error form: the failure text, then why it failed where an FFmpeg or
// system call said so ("reason", the system's words for the code; not where
// the stream refused is the cause), the refused stream for an extended
// report, "output_left" where the new output stays in place, and the part of
// the input that could not be read.
void format_failure(session *s, int32_t state, char (&escaped)[SCRATCH_CAP]) {
    // len is carried through every append below. Each optional member brings its own leading
    // comma, so any of them can be left out without breaking the JSON.
    size_t len = 0;
    const size_t cap = sizeof s->result_json;
    // Passing the smaller cap rather than the size of escaped is what holds the error to its share
    // of the report.
    json_escape(s->error, escaped, ERROR_ESCAPE_CAP);
    append_text(s->result_json, &len, cap, "{\"state\":%d,\"ok\":false,\"error\":\"%s\"", state, escaped);
    if (s->refused_stream < 0) append_reason(s->result_json, &len, cap, s->failure_code);
    if (s->extended_report && s->refused_stream >= 0) {
        append_text(s->result_json, &len, cap, ",\"refused_stream\":%d", s->refused_stream);
        // Both names are needed, as "%s" must not be given a null pointer. The index alone is
        // still reported without them.
        if (s->refused_codec && s->refused_format)
            append_text(s->result_json, &len, cap, ",\"refused_codec\":\"%s\",\"format\":\"%s\"", s->refused_codec,
                        s->refused_format);
    }
    if (s->output_left) append_text(s->result_json, &len, cap, ",\"output_left\":true");
    if (s->failed_on_part) {
        // The buffer can be used again here because the error it held has already been printed
        // into result_json.
        json_escape(s->parts.failed, escaped, sizeof escaped);
        append_text(s->result_json, &len, cap, ",\"part\":\"%s\"", escaped);
    }
    if (s->difference[0] != '\0')
        append_difference(s->result_json, &len, cap, s->difference_stream, s->difference_packet, s->difference);
    append_text(s->result_json, &len, cap, "}");
}

} // namespace

void append_text(char *dst, size_t *len, size_t cap, const char *format, ...) {
    // There must be room for one character and the terminator. A full buffer is left as it is, so
    // a run of appends needs no checks between calls, but a closing bracket is dropped too if the
    // text before it used all the room.
    if (*len + 1 >= cap) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(dst + *len, cap - *len, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a cut text must be clamped.
    // With cap 4096 and *len 4090, a text of 10 bytes stores 5, and *len becomes min(4100, 4095) =
    // 4095, the place of the terminator.
    if (n > 0) *len = std::min(*len + static_cast<size_t>(n), cap - 1);
}

void append_dropped_list(char *dst, size_t *len, size_t cap, const int32_t *listed, int32_t count) {
    // count may be larger than the array behind listed, which holds MAX_DROPPED_LISTED indexes. A
    // count of 70 lists 64 and reports 6 more.
    const int32_t shown = std::min(count, MAX_DROPPED_LISTED);
    append_text(dst, len, cap, ",\"dropped_streams\":[");
    for (int32_t i = 0; i < shown; ++i)
        append_text(dst, len, cap, i ? ",%d" : "%d", listed[i]);
    append_text(dst, len, cap, "]");
    if (count > shown) append_text(dst, len, cap, ",\"dropped_more\":%d", count - shown);
}

void append_verified(char *dst, size_t *len, size_t cap, int32_t streams, int64_t packets) {
    append_text(dst, len, cap, ",\"verified\":{\"streams\":%d,\"packets\":%lld}", streams,
                static_cast<long long>(packets));
}

void append_difference(char *dst, size_t *len, size_t cap, int32_t stream, int64_t packet, const char *what) {
    char escaped[ERROR_ESCAPE_CAP];
    json_escape(what, escaped, sizeof escaped);
    append_text(dst, len, cap, ",\"difference\":{");
    // Both optional members end with a comma, which is valid because "what" is printed after them
    // in every case.
    if (stream >= 0) append_text(dst, len, cap, "\"stream\":%d,", stream);
    if (packet >= 0) append_text(dst, len, cap, "\"packet\":%lld,", static_cast<long long>(packet));
    append_text(dst, len, cap, "\"what\":\"%s\"}", escaped);
}

void append_method(char *dst, size_t *len, size_t cap, bool by_boxes) {
    append_text(dst, len, cap, ",\"method\":\"%s\"", by_boxes ? "boxes" : "remux");
}

const char *media_type_word(int codec_type) {
    switch (codec_type) {
        case AVMEDIA_TYPE_VIDEO: return "video";
        case AVMEDIA_TYPE_AUDIO: return "audio";
        case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
        default: return "other";
    }
}

void append_reason(char *dst, size_t *len, size_t cap, int code) {
    char reason[AV_ERROR_MAX_STRING_SIZE * 2];
    // A code for which av_strerror has no description also leaves the member out, so its generic
    // text is not reported as a reason.
    if (code >= 0 || av_strerror(code, reason, sizeof reason) != 0) return;
    char escaped[ERROR_ESCAPE_CAP];
    json_escape(reason, escaped, sizeof escaped);
    append_text(dst, len, cap, ",\"reason\":\"%s\"", escaped);
}

void json_escape(const char *src, char *dst, size_t cap) {
    if (cap == 0) return;
    static const char HEX[] = "0123456789abcdef";
    size_t count = 0;
    for (; *src != '\0'; ++src) {
        const auto byte = static_cast<unsigned char>(*src);
        // The byte has to be unsigned for this test: as a signed char, a byte from 0x80 up would
        // be negative and count as a control.
        const bool control = byte < 0x20;
        // Room for the item and the terminator; a plain byte is given the
        // room of a pair, as it always has been.
        if (count + (control ? 6 : 2) >= cap) break;
        if (control) {
            const char escape[] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xf]};
            for (const char c : escape)
                dst[count++] = c;
            continue;
        }
        // The pair of bytes written here is covered by the room check above, which asks for two
        // bytes plus the terminator.
        if (byte == '"' || byte == '\\') dst[count++] = '\\';
        dst[count++] = static_cast<char>(byte);
    }
    dst[count] = '\0';
}

namespace {

// The length of the well-formed UTF-8 character at text, or 0 for a byte
// that starts none.
size_t utf8_length(const unsigned char *text) {
    const unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // The narrowed ranges after 0xE0 and 0xF0 refuse characters written in more bytes than they
    // need. Leads 0xC0 and 0xC1 are left out above for the same reason.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F; // no surrogates
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F; // nothing past U+10FFFF
    // A terminator is below low, so a character cut short by the end of the string is refused here
    // or in the loop below before anything past the terminator is read.
    if (length == 0 || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80) return 0;
    return length;
}

// Drops a character cut at the end of text.
void trim_cut_character(char *text) {
    size_t end = std::strlen(text);
    size_t start = end;
    // Steps back over the continuation bytes at the end, three at most, since no character has
    // more.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && end - start < 3)
        --start;
    // Text that ends in a plain byte has nothing to trim.
    if (start == 0 || static_cast<unsigned char>(text[start - 1]) < 0x80) return;
    --start; // the lead byte
    // The lead is measured against what is left after it. For 0xC3 with its second byte cut off,
    // the terminator follows, the length is 0 and the lead is removed; a whole character stays.
    if (utf8_length(reinterpret_cast<const unsigned char *>(text + start)) == 0) text[start] = '\0';
}

} // namespace

void json_escape_file_text(const char *src, char *dst, size_t cap) {
    if (cap == 0) return;
    // Only what can fit is looked at: an escaped byte takes at least one.
    char clean[1024];
    size_t count = 0;
    const auto *text = reinterpret_cast<const unsigned char *>(src);
    // The + 4 keeps room for the longest character, so the terminator written after the loop still
    // fits in clean.
    while (*text != '\0' && count + 4 < sizeof clean && count < cap) {
        const size_t length = utf8_length(text);
        if (length == 0) {
            clean[count++] = '?';
            // Only one byte is skipped, so a well-formed character right after a bad byte is still
            // found.
            ++text;
            continue;
        }
        std::memcpy(clean + count, text, length);
        count += length;
        text += length;
    }
    clean[count] = '\0';
    json_escape(clean, dst, cap);
    // json_escape works byte by byte and may stop inside a character when dst is full, so the end
    // is checked again here.
    trim_cut_character(dst);
}

const char *format_fixed(double value, int decimals, char *dst, size_t cap) {
    // cap - 1 keeps a byte for the terminator, which to_chars does not write, so cap must be at
    // least 1. A value that does not fit gives an empty string.
    const auto [end, ec] = std::to_chars(dst, dst + cap - 1, value, std::chars_format::fixed, decimals);
    *(ec == std::errc{} ? end : dst) = '\0';
    return dst;
}

double progress_percent(int64_t processed_ms, int64_t total_ms, int32_t state) {
    if (state == STATE_DONE) return 100.0;
    const int64_t denominator = total_ms > 0 ? total_ms : 1;
    // The product is formed as a double, so a large processed_ms cannot overflow it. 1500 of 6000
    // ms gives 25.0.
    const double percent = static_cast<double>(processed_ms) * 100.0 / static_cast<double>(denominator);
    return percent > 100.0 ? 100.0 : percent;
}

extern "C" {

HUSHREEL_API const char *hushreel_progress(int32_t id) {
    session *s = session_for_id(id);
    if (!s) return BAD_ID_REPLY.data();
    // The state is loaded before the counters: once a final state is seen, the values the worker
    // stored before it are visible too. While the job runs, the counters may come from slightly
    // different moments.
    const int32_t state = load_state(s);
    const int64_t processed_ms = load_relaxed(s->processed_ms);
    const int64_t total_ms = load_relaxed(s->total_ms);
    const int64_t packets = load_relaxed(s->packets);
    char percent[32];
    format_fixed(progress_percent(processed_ms, total_ms, state), 1, percent, sizeof percent);
    std::snprintf(s->progress_json, sizeof s->progress_json,
                  "{\"state\":%d,\"percent\":%s,\"processed_ms\":%lld,\"total_ms\":%lld,\"packets\":%lld}", state,
                  percent, static_cast<long long>(processed_ms), static_cast<long long>(total_ms),
                  static_cast<long long>(packets));
    // The text lives in the slot, so the next progress call for the same id overwrites it.
    return s->progress_json;
}

HUSHREEL_API const char *hushreel_result(int32_t id) {
    session *s = session_for_id(id);
    if (!s) return BAD_ID_REPLY.data();
    const int32_t state = load_state(s);
    char escaped[SCRATCH_CAP];
    // The failure fields are plain members written before the final state, so they are read only
    // after that state has been loaded.
    if (state == STATE_FAILED) {
        format_failure(s, state, escaped);
        return s->result_json;
    }
    json_escape(s->out_path, escaped, sizeof escaped);
    // The input size includes the files the input names, so that the saving is measured against
    // everything the job read.
    const int64_t in_size = s->in_size_bytes + load_relaxed(s->parts_size_bytes);
    const int64_t out_size = load_relaxed(s->out_size_bytes);
    const int64_t packets = load_relaxed(s->packets);
    const int64_t elapsed_ms = load_relaxed(s->elapsed_ms);
    const int64_t total_ms = load_relaxed(s->total_ms);
    // Only a finished output saves anything.
    const int64_t saved = state == STATE_DONE && in_size > out_size ? in_size - out_size : 0;
    size_t len = 0;
    append_text(s->result_json, &len, sizeof s->result_json,
                "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,\"in_size_bytes\":%lld,"
                "\"bytes_saved\":%lld,\"duration_ms\":%lld,\"packets_written\":%lld,\"elapsed_ms\":%lld",
                state, state == STATE_DONE ? "true" : "false", escaped, static_cast<long long>(out_size),
                static_cast<long long>(in_size), static_cast<long long>(saved), static_cast<long long>(total_ms),
                static_cast<long long>(packets), static_cast<long long>(elapsed_ms));
    if (s->extended_report && (s->options & HUSHREEL_KEEP_METADATA))
        append_method(s->result_json, &len, sizeof s->result_json, s->by_boxes);
    if (s->extended_report) append_dropped_streams(s, s->result_json, &len, sizeof s->result_json);
    // The verified counts are not atomic. They are read only for a done job, whose state was
    // stored after them.
    if (state == STATE_DONE && (s->options & HUSHREEL_VERIFY) != 0)
        append_verified(s->result_json, &len, sizeof s->result_json, s->verified_streams, s->verified_packets);
    append_text(s->result_json, &len, sizeof s->result_json, "}");
    return s->result_json;
}

} // extern "C"
