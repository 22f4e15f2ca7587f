// json_escape against a model of its rule: control bytes become \u00xx,
// '"' and '\\' get a backslash, every other byte stays; an escape of six
// bytes is taken while the text before it ends at most cap - 7 bytes in,
// every other item while it ends at most cap - 3 bytes in, so no escape is
// ever split.
// The destination is exactly cap bytes long, so a write past it is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"

namespace {

std::string model(const std::string &src, size_t cap) {
    std::string out;
    for (const char c : src) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) break;
        if (byte < 0x20) {
            if (out.size() + 7 > cap) break;
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
            continue;
        }
        if (out.size() + 3 > cap) break;
        if (byte == '"' || byte == '\\') out += '\\';
        out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t cap = 3 + (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % 2100;
    const std::string src(reinterpret_cast<const char *>(data + 2), size - 2);
    // Exactly the text and its terminator, so that a read past it is caught.
    std::vector<char> src_copy(src.begin(), src.end());
    src_copy.push_back('\0');
    std::vector<char> dst(cap);
    json_escape(src_copy.data(), dst.data(), cap);

    const std::string expected = model(src, cap);
    const size_t length = strnlen(dst.data(), cap);
    if (length >= cap) std::abort(); // not terminated within cap
    if (std::string(dst.data(), length) != expected) std::abort();
    if (length > 0 && dst[length - 1] == '\\') {
        // A trailing backslash must be the second half of an escaped pair.
        size_t run = 0;
        while (run < length && dst[length - 1 - run] == '\\')
            ++run;
        if (run % 2 != 0) std::abort();
    }
    return 0;
}
