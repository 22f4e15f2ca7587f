// Where an MP4/MOV input keeps its index, read from box headers that a test
// writes: the files people have, and headers that a damaged or hostile file
// has, none of which may be followed past the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fixtures.h"
#include "index_position.h"

namespace {

// A box of the given type whose size field says size; its body is zeros up
// to the size, or body_bytes where given.
std::string box(const char *type, uint32_t size, int64_t body_bytes = -1) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((size >> shift) & 0xff);
    bytes += type;
    const int64_t body = body_bytes >= 0 ? body_bytes : (size >= 8 ? size - 8 : 0);
    return bytes + std::string(static_cast<size_t>(body), '\0');
}

// A box with a 64-bit size field (size 1, then the large size).
std::string large_box(const char *type, uint64_t size, size_t body_bytes) {
    std::string bytes = std::string("\0\0\0\1", 4) + type;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes += static_cast<char>((size >> shift) & 0xff);
    return bytes + std::string(body_bytes, '\0');
}

bool index_first_in(const std::string &name, const std::string &bytes) {
    const std::string file = fx::path(name);
    fx::write_file(file, bytes);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool first = index_comes_first(fd);
    // The descriptor's offset stays where it was.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
    return first;
}

TEST(IndexPosition, FollowsTopLevelBoxesOnlyWhereTheyLead) {
    const std::string ftyp = box("ftyp", 24);
    const struct {
        const char *name;
        std::string bytes;
        bool first;
    } cases[] = {
        {"fast_start", ftyp + box("moov", 100) + box("free", 8) + box("mdat", 64), true},
        {"index_last", ftyp + box("free", 8) + box("mdat", 64) + box("moov", 100), false},
        {"fragments_first", ftyp + box("moof", 40) + box("mdat", 64) + box("moov", 100), false},
        {"large_size_before_index", ftyp + large_box("free", 32, 16) + box("moov", 100) + box("mdat", 16), true},
        // An index still to come after a box that runs to the end of the
        // file cannot be there.
        {"to_the_end", ftyp + box("free", 0, 100), false},
        {"size_too_small", ftyp + box("free", 4) + box("moov", 100), false},
        {"large_size_too_small", ftyp + large_box("free", 8, 0) + box("moov", 100), false},
        {"past_the_end", ftyp + box("free", 4096, 16) + box("moov", 100), false},
        {"huge_large_size", ftyp + large_box("free", UINT64_MAX, 16) + box("moov", 100), false},
        {"cut_header", ftyp + std::string("\0\0", 2), false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(index_first_in(std::string("index_") + c.name + ".mp4", c.bytes), c.first);
    }
}

// A file of countless tiny boxes before its index is given up on.
TEST(IndexPosition, GivesUpOnEndlessLeadingBoxes) {
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += box("free", 8);
    EXPECT_FALSE(index_first_in("index_many.mp4", many + box("moov", 100)));
    EXPECT_TRUE(index_first_in("index_few.mp4", many.substr(0, 8 * 100) + box("moov", 100)));
}

} // namespace
