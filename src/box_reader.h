// Reading ISO base media boxes (MP4, and QuickTime's atoms for .mov) from
// bytes that may be hostile: every size and offset is checked, with
// overflow-safe arithmetic, before it is used.
#ifndef HUSHREEL_BOX_READER_H
#define HUSHREEL_BOX_READER_H

#include <cstdint>

#include "grow_array.h"

constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

struct box {
    uint32_t type;
    uint64_t offset; // of its first byte, from the start of what it was read from
    uint64_t size;   // header included
    uint32_t header; // 8, or 16 with a 64-bit size
    bool to_end;     // its size field was 0: it runs to the end of the file
};

inline uint64_t box_end(const box &b) {
    return b.offset + b.size;
}
inline uint64_t payload_offset(const box &b) {
    return b.offset + b.header;
}
inline uint64_t payload_size(const box &b) {
    return b.size - b.header;
}

uint16_t read_u16(const uint8_t *p);
uint32_t read_u32(const uint8_t *p);
uint64_t read_u64(const uint8_t *p);
void write_u32(uint8_t *p, uint32_t v);
void write_u64(uint8_t *p, uint64_t v);

// a + b into *sum; false when it overflows.
inline bool add_u64(uint64_t a, uint64_t b, uint64_t *sum) {
    return !__builtin_add_overflow(a, b, sum);
}

// True when [offset, offset + length) lies within [0, limit).
inline bool fits(uint64_t offset, uint64_t length, uint64_t limit) {
    uint64_t end = 0;
    return add_u64(offset, length, &end) && end <= limit;
}

// Reads the header of the box at offset, whose bytes up to end are in data
// (at least 16 of them, or up to end). A size of 0 (to the end) is taken
// only where to_end_allowed. False when the header does not fit, the size is
// below the header's or the box runs past end.
bool read_box(const uint8_t *data, uint64_t end, uint64_t offset, bool to_end_allowed, box *b);

// The children of a container box in bytes, in order. A container may end
// in up to seven zero bytes (QuickTime's terminator). False when a child
// runs past its parent or the bytes after the last child are not a
// terminator.
bool read_children(const uint8_t *data, const box &parent, uint64_t first_child, grow_array<box> *children);

// The first child of the given type among children, or null.
const box *find_child(const grow_array<box> &children, uint32_t type);

// The most top-level boxes read: real files have a handful, and a file of
// millions of tiny boxes would only cost time and memory.
constexpr size_t MAX_TOP_LEVEL_BOXES = 65536;

// The top-level boxes of a file, read through its descriptor with pread.
// Reading stops at the first bytes that are no box (fewer than 8 left, a
// size below its header or past the end of the file): from there to the end
// is a trailer (trailer_offset == file_size when there is none).
struct top_level {
    grow_array<box> boxes;
    uint64_t trailer_offset;
};

// False when a read fails, memory runs out or there are more than
// MAX_TOP_LEVEL_BOXES.
bool read_top_level(int fd, uint64_t file_size, top_level *t);

#endif
