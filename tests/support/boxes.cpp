/*
 * Walks the size and type headers of an MP4/MOV file and collects its boxes, so that tests can
 * compare box contents. Both list_boxes and trailer_of open their own lister through list_into,
 * which runs the recursive walk from offset 0; one returns the collected boxes, the other the
 * bytes past the last top-level box accepted. Handler types are filled in by a second pass, since
 * a trak's boxes can be listed before its hdlr is met. unedited_boxes then filters that result.
 */
#include "boxes.h"

#include <algorithm>
#include <fstream>

namespace fx {

namespace {

uint64_t be(const std::string &d, uint64_t at, int bytes) {
    uint64_t v = 0;
    // Big-endian: the bytes 00 00 01 02 give 258.
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<uint8_t>(d[at + static_cast<uint64_t>(i)]);
    return v;
}

bool is_container(const std::string &type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// Reads the file a box at a time, so that a large media data box (or a
// sparse file's hole) is never read.
struct lister {
    std::ifstream in;
    uint64_t file_size = 0;
    std::vector<listed_box> out;
    int traks = -1;
    uint64_t end_of_boxes = 0;

    std::string bytes_at(uint64_t at, uint64_t size) {
        std::string d(size, '\0');
        // A short read leaves the stream failed, and seekg does nothing on a failed stream, so the
        // state is cleared before each seek.
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        in.read(d.data(), static_cast<std::streamsize>(size));
        return in.gcount() == static_cast<std::streamsize>(size) ? d : std::string();
    }
};

void walk(lister &l, uint64_t at, uint64_t end, const std::string &parent, int trak) {
    while (at + 8 <= end) {
        std::string head = l.bytes_at(at, end - at >= 16 ? 16 : 8);
        if (head.empty()) break;
        uint64_t size = be(head, 0, 4);
        uint64_t header = 8;
        // A 32-bit size of 1 means that the real size is in the 8 bytes after the type, which
        // makes the header 16 bytes long.
        if (size == 1 && head.size() == 16) {
            size = be(head, 8, 8);
            header = 16;
        }
        // A size of 0 means that the box runs to the end of the range being walked.
        if (size == 0) size = end - at;
        // A size below the header's own length would keep the loop from moving on properly, so the
        // walk of this level ends there.
        if (size < header || at + size > end) break;
        const std::string type = head.substr(4, 4);
        const std::string path = parent.empty() ? type : parent + "/" + type;
        int inside = trak;
        // The counter starts at -1, so the first trak gets number 0.
        if (type == "trak") inside = ++l.traks;
        if (is_container(type)) walk(l, at + header, at + size, path, inside);
        l.out.push_back({path, inside, "", at, type == "mdat" ? std::string() : l.bytes_at(at, size)});
        at += size;
        if (parent.empty()) l.end_of_boxes = at;
    }
}

void list_into(lister &l, const std::string &file) {
    l.in.open(file, std::ios::binary);
    l.in.seekg(0, std::ios::end);
    l.file_size = static_cast<uint64_t>(l.in.tellg());
    walk(l, 0, l.file_size, "", -1);
}

} // namespace

std::vector<listed_box> list_boxes(const std::string &file) {
    lister l;
    list_into(l, file);
    // In an hdlr box the handler type follows 8 bytes of header, 4 of version and flags and 4
    // more, hence offset 16.
    for (listed_box &b : l.out)
        if (b.path == "moov/trak/mdia/hdlr" && b.bytes.size() >= 24)
            for (listed_box &other : l.out)
                if (other.trak == b.trak) other.handler = b.bytes.substr(16, 4);
    return l.out;
}

std::string trailer_of(const std::string &file) {
    lister l;
    list_into(l, file);
    return l.bytes_at(l.end_of_boxes, l.file_size - l.end_of_boxes);
}

std::vector<listed_box> unedited_boxes(const std::string &file, const std::vector<std::string> &edited_types) {
    std::vector<listed_box> kept;
    for (listed_box &b : list_boxes(file)) {
        // A box type is four characters long, so the path's last four are the box's own type.
        const std::string type = b.path.substr(b.path.size() - 4);
        const bool edited = std::find(edited_types.begin(), edited_types.end(), type) != edited_types.end();
        if (b.handler == "soun" || edited || is_container(type)) continue;
        b.trak = 0; // traks are renumbered by the removal
        b.offset = 0;
        kept.push_back(b);
    }
    return kept;
}

} // namespace fx
