// Checks that a job loses nothing of the caller's: its input keeps its bytes,
// and an ending other than done leaves the output path as it was before the
// job (a file that was there keeps its bytes, a missing one stays missing),
// with no temporary file left beside it.
#ifndef HUSHREEL_TEST_NOTHING_LOST_H
#define HUSHREEL_TEST_NOTHING_LOST_H

#include <cstdint>
#include <string>

namespace fx {

struct file_watch {
    std::string input; // empty: not watched (a FIFO, a folder)
    std::string input_md5;
    std::string output;
    bool output_existed = false;
    std::string output_md5;
};

// Records the input's hash and the state of the output path; call it before
// the job starts.
file_watch watch_files(const std::string &input, const std::string &output);

// Adds a test failure for everything the job lost or left behind, given the
// state it ended in (or a negative start code when it never started): the
// input's bytes changed; a done job without its output; any other ending
// with the output path changed; a temporary file in the output's folder.
void expect_nothing_lost(const file_watch &watch, int32_t final_state);

// The folder part of a path ("." when it has none).
std::string folder_of(const std::string &file);

} // namespace fx

#endif
