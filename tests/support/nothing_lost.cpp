/*
 * Takes MD5 hashes and existence of a job's files before it runs, then looks at the same paths
 * once it has ended and reports differences as non-fatal test failures, so one call can report
 * several losses.
 */
#include "nothing_lost.h"

#include <gtest/gtest.h>
#include <hushreel.h>

#include "fixtures.h"

namespace fx {

std::string folder_of(const std::string &file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.mkv" has its slash at 0, where substr(0, 0) would give an empty string instead of the
    // root.
    return slash == 0 ? "/" : file.substr(0, slash);
}

file_watch watch_files(const std::string &input, const std::string &output) {
    file_watch w;
    w.input = input;
    if (!input.empty()) w.input_md5 = file_md5(input);
    w.output = output;
    w.output_existed = exists(output);
    if (w.output_existed) w.output_md5 = file_md5(output);
    return w;
}

void expect_nothing_lost(const file_watch &watch, int32_t final_state) {
    if (!watch.input.empty()) EXPECT_EQ(file_md5(watch.input), watch.input_md5) << "input changed: " << watch.input;
    // A negative start code is not DONE either, so a job that never started must also leave the
    // output path unchanged.
    if (final_state == HUSHREEL_STATE_DONE) {
        EXPECT_TRUE(exists(watch.output)) << "done job without output: " << watch.output;
    } else if (watch.output_existed) {
        EXPECT_EQ(file_md5(watch.output), watch.output_md5) << "existing output changed: " << watch.output;
    } else {
        EXPECT_FALSE(exists(watch.output)) << "output left behind: " << watch.output;
    }
    // -1 when the output's folder does not exist, which holds nothing either.
    EXPECT_LE(count_entries(folder_of(watch.output), ".hushreel-"), 0) << "temporary file left beside " << watch.output;
}

} // namespace fx
