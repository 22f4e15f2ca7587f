#include "index_position.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Files put a few boxes before their index (ftyp, free, uuid, wide); a
// file of countless tiny boxes is not worth reading further.
constexpr int MAX_LEADING_BOXES = 1024;
constexpr uint64_t HEADER_SIZE = 8;
constexpr uint64_t LARGE_HEADER_SIZE = 16;

uint64_t big_endian(const unsigned char *bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

ssize_t read_at(int fd, unsigned char *buf, size_t size, uint64_t at) {
    ssize_t n = 0;
    do
        n = pread(fd, buf, size, static_cast<off_t>(at));
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

bool index_comes_first(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    const auto file_size = static_cast<uint64_t>(st.st_size);
    uint64_t at = 0;
    for (int box = 0; box < MAX_LEADING_BOXES && file_size - at >= HEADER_SIZE; ++box) {
        unsigned char header[LARGE_HEADER_SIZE];
        const ssize_t n = read_at(fd, header, sizeof header, at);
        if (n < static_cast<ssize_t>(HEADER_SIZE)) return false;
        const char *type = reinterpret_cast<const char *>(header + 4);
        if (std::memcmp(type, "moov", 4) == 0) return true;
        if (std::memcmp(type, "mdat", 4) == 0 || std::memcmp(type, "moof", 4) == 0) return false;
        uint64_t size = big_endian(header, 4);
        if (size == 1) {
            if (n < static_cast<ssize_t>(LARGE_HEADER_SIZE)) return false;
            size = big_endian(header + 8, 8);
            if (size < LARGE_HEADER_SIZE) return false;
        } else if (size < HEADER_SIZE) {
            return false; // 0 runs to the end of the file, which leaves no room for an index after it
        }
        if (size > file_size - at) return false;
        at += size;
    }
    return false;
}
