// Containers whose muxer writes files of its own (image sequences, HLS and
// DASH playlists with their segments) are refused at the start: the files
// they write beside the output would escape the temporary file that keeps an
// existing output whole, and could overwrite other files in the folder.
// ffmpeg writes them; this library does not.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>

#include <string>

#include "fixtures.h"
#include "nothing_lost.h"

namespace {

// Every extension that libavformat maps to such a muxer.
const char *const MANY_FILE_EXTENSIONS[] = {"png", "jpg", "jpeg", "bmp", "tif", "m3u8", "mpd", "chk"};

TEST(ExistingOutput, ContainerThatWritesManyFilesIsRefusedAndTouchesNothing) {
    const std::string in = fx::video_audio_mp4();
    for (const char *ext : MANY_FILE_EXTENSIONS) {
        SCOPED_TRACE(ext);
        const std::string folder = fx::path(std::string("many_") + ext);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string existing = folder + "/existing." + ext;
        fx::write_file(existing, "an older file at the output path\n");
        const std::string missing = folder + "/missing." + ext;
        const fx::file_watch watch = fx::watch_files(in, existing);
        const int entries = fx::count_entries(folder, "");

        EXPECT_EQ(hushreel_start(in.c_str(), existing.c_str()), HUSHREEL_ERR_ARGS);
        EXPECT_EQ(hushreel_start_with(in.c_str(), missing.c_str(), HUSHREEL_DURABLE), HUSHREEL_ERR_ARGS);
        fx::expect_nothing_lost(watch, HUSHREEL_ERR_ARGS);
        EXPECT_EQ(fx::count_entries(folder, ""), entries) << "a new file in " << folder;
    }
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_EQ(hushreel_status(id), -1);
}

// Containers of one file whose names look alike are not refused.
TEST(ExistingOutput, OneFileContainersAreNotRefused) {
    const std::string in = fx::video_audio_mp4();
    for (const char *ext : {"gif", "apng", "webp", "ts"}) {
        SCOPED_TRACE(ext);
        const std::string out = fx::path(std::string("one_file.") + ext);
        const int32_t id = hushreel_start(in.c_str(), out.c_str());
        EXPECT_GE(id, 0);
        hushreel_free(id);
    }
}

} // namespace
