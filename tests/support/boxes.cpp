#include "boxes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fx {

namespace {

uint64_t be(const std::string &d, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<uint8_t>(d[at + static_cast<uint64_t>(i)]);
    return v;
}

bool is_container(const std::string &type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

struct lister {
    const std::string &d;
    std::vector<listed_box> out;
    int traks = -1;
    uint64_t end_of_boxes = 0;
};

void walk(lister &l, uint64_t at, uint64_t end, const std::string &parent, int trak) {
    while (at + 8 <= end) {
        uint64_t size = be(l.d, at, 4);
        uint64_t header = 8;
        if (size == 1) {
            size = be(l.d, at + 8, 8);
            header = 16;
        }
        if (size == 0) size = end - at;
        if (size < header || at + size > end) break;
        const std::string type = l.d.substr(at + 4, 4);
        const std::string path = parent.empty() ? type : parent + "/" + type;
        int inside = trak;
        if (type == "trak") inside = ++l.traks;
        if (is_container(type)) walk(l, at + header, at + size, path, inside);
        l.out.push_back({path, inside, "", at, type == "mdat" ? std::string() : l.d.substr(at, size)});
        at += size;
        if (parent.empty()) l.end_of_boxes = at;
    }
}

std::string read_all(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::vector<listed_box> list_boxes(const std::string &file) {
    const std::string d = read_all(file);
    lister l{d, {}};
    walk(l, 0, d.size(), "", -1);
    for (listed_box &b : l.out)
        if (b.path == "moov/trak/mdia/hdlr" && b.bytes.size() >= 24)
            for (listed_box &other : l.out)
                if (other.trak == b.trak) other.handler = b.bytes.substr(16, 4);
    return l.out;
}

std::string trailer_of(const std::string &file) {
    const std::string d = read_all(file);
    lister l{d, {}};
    walk(l, 0, d.size(), "", -1);
    return d.substr(l.end_of_boxes);
}

std::vector<listed_box> unedited_boxes(const std::string &file, const std::vector<std::string> &edited_types) {
    std::vector<listed_box> kept;
    for (listed_box &b : list_boxes(file)) {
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
