// Where an MP4 or MOV file keeps its index (the "moov" box): before its
// media data, as a file made for playing while it downloads ("fast start")
// and every fragmented file have it, or after.
#ifndef HUSHREEL_INDEX_POSITION_H
#define HUSHREEL_INDEX_POSITION_H

// True when the top-level boxes of the file open at fd reach "moov" before
// any "mdat" or "moof". Reads box headers only, with pread (the descriptor's
// offset stays); false for anything it cannot follow: a box size that runs
// past the file or is too small, a box that runs to the end of the file,
// more boxes than any real file has before its index, a read error.
bool index_comes_first(int fd);

#endif
