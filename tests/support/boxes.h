// A small lister of MP4/MOV boxes for tests, independent of the library's
// own reader: the top-level boxes, and the children of moov, trak, mdia,
// minf and stbl, each with its bytes.
#ifndef HUSHREEL_TEST_BOXES_H
#define HUSHREEL_TEST_BOXES_H

#include <cstdint>
#include <string>
#include <vector>

namespace fx {

struct listed_box {
    std::string path;    // types from the top, "moov/trak/mdia/hdlr"
    int trak;            // which trak of the moov it is in, -1 outside any
    std::string handler; // that trak's handler type ("vide", "soun", ...)
    uint64_t offset;
    std::string bytes; // the whole box; empty for mdat, which is listed but not read
};

// Every box of the file, in file order; a box is listed after the boxes in it.
std::vector<listed_box> list_boxes(const std::string &file);

// The bytes after the last top-level box.
std::string trailer_of(const std::string &file);

// The listed boxes of every trak whose handler is not "soun", and outside
// traks, without those of the given types and without the containers that
// hold other listed boxes: what a copy that removes the audio keeps as it was.
std::vector<listed_box> unedited_boxes(const std::string &file, const std::vector<std::string> &edited_types);

} // namespace fx

#endif
