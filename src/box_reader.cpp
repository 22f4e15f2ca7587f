/*
 * Decodes big-endian numbers and box headers, from memory or from a file descriptor. Both walks,
 * read_children over a container and read_top_level over a file, go through parse_header, which
 * accepts a box only when it lies within the given end and is no smaller than its header, so each
 * step moves forward and never past the end. They differ on bytes that are no box: the first fails
 * unless they are a short zero terminator, the second stops and calls them the trailer.
 */
#include "box_reader.h"

#include <unistd.h>

#include <cerrno>

uint16_t read_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift: as a plain int, 0x80 << 24 would not fit.
uint32_t read_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

uint64_t read_u64(const uint8_t *p) {
    return static_cast<uint64_t>(read_u32(p)) << 32 | read_u32(p + 4);
}

void write_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void write_u64(uint8_t *p, uint64_t v) {
    write_u32(p, static_cast<uint32_t>(v >> 32));
    write_u32(p + 4, static_cast<uint32_t>(v));
}

namespace {

// The header of a box from its first bytes (8, or 16 where the size is 1).
bool parse_header(const uint8_t *p, uint64_t available, uint64_t offset, uint64_t end, bool to_end_allowed, box *b) {
    if (available < 8) return false;
    const uint32_t size32 = read_u32(p);
    b->type = read_u32(p + 4);
    b->offset = offset;
    b->header = 8;
    b->to_end = size32 == 0;
    if (size32 == 1) {
        if (available < 16) return false;
        b->size = read_u64(p + 8);
        b->header = 16;
    } else if (size32 == 0) {
        if (!to_end_allowed) return false;
        b->size = end - offset;
    } else {
        b->size = size32;
    }
    return b->size >= b->header && fits(offset, b->size, end);
}

} // namespace

bool read_box(const uint8_t *data, uint64_t end, uint64_t offset, bool to_end_allowed, box *b) {
    if (offset >= end) return false;
    return parse_header(data + offset, end - offset, offset, end, to_end_allowed, b);
}

bool read_children(const uint8_t *data, const box &parent, uint64_t first_child, grow_array<box> *children) {
    children->size = 0;
    const uint64_t end = box_end(parent);
    uint64_t at = first_child;
    while (at < end) {
        box child{};
        if (!read_box(data, end, at, false, &child)) {
            // Eight bytes or more could hold a header, so they are a broken box; 1 to 7 bytes pass
            // when all are zero.
            if (end - at >= 8) return false;
            for (; at < end; ++at)
                if (data[at] != 0) return false;
            return true;
        }
        if (!push(children, child)) return false;
        at = box_end(child);
    }
    // False when first_child was already past the end, as the loop then never ran.
    return at == end;
}

const box *find_child(const grow_array<box> &children, uint32_t type) {
    for (size_t i = 0; i < children.size; ++i)
        if (children.data[i].type == type) return &children.data[i];
    return nullptr;
}

bool read_top_level(int fd, uint64_t file_size, top_level *t) {
    t->boxes.size = 0;
    uint64_t at = 0;
    while (at < file_size) {
        uint8_t head[16];
        // With 10 bytes left in the file, 10 are asked for: enough for a header of 8 but not for
        // one of 16.
        const uint64_t want = file_size - at < sizeof head ? file_size - at : sizeof head;
        ssize_t n = 0;
        do
            n = pread(fd, head, want, static_cast<off_t>(at));
        while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        box b{};
        if (!parse_header(head, static_cast<uint64_t>(n), at, file_size, true, &b)) break;
        if (t->boxes.size == MAX_TOP_LEVEL_BOXES || !push(&t->boxes, b)) return false;
        at = box_end(b);
    }
    t->trailer_offset = at;
    return true;
}
