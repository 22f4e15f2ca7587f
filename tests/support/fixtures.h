// Test fixtures made at test time with the ffmpeg CLI, and independent
// checks of outputs with ffprobe.
#ifndef HUSHREEL_TEST_FIXTURES_H
#define HUSHREEL_TEST_FIXTURES_H

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fx {

// A scratch folder for this test process, removed when it exits.
const std::string &scratch();

// scratch() + "/" + name.
std::string path(const std::string &name);

// Quotes s for /bin/sh.
std::string quote(const std::string &s);

// Runs a shell command; returns its standard output. *status receives the
// exit status when given.
std::string run(const std::string &command, int *status = nullptr);

// Makes scratch()/name with "ffmpeg -v error -y ARGS name" unless it was
// made already in this process; fails the test when ffmpeg fails. Returns
// the fixture's path.
std::string make(const std::string &name, const std::string &ffmpeg_args);

// Common fixtures (2 s, 160x120, MPEG-4 video, AAC audio).
std::string video_audio_mp4(); // video + audio
std::string video_audio_mkv(); // video + 2 audio + subtitle
std::string video_only_mp4();  // video
std::string audio_only_m4a();  // audio
// A clip long enough to be caught running: many small packets.
std::string long_mkv();

// ffprobe -of json -show_format -show_streams; null json when it fails.
nlohmann::json ffprobe(const std::string &file);

// MD5 of the payload of the file's video streams (ffmpeg streamhash).
std::string video_hash(const std::string &file);

// The same hash lines without ffmpeg's messages (a cut input makes it warn).
std::string video_hash_only(const std::string &file);

// MD5 of the file's bytes.
std::string file_md5(const std::string &file);

bool exists(const std::string &file);
int64_t size_of(const std::string &file);

// Names in folder that start with prefix (for finding temporary files).
int count_entries(const std::string &folder, const std::string &prefix);

// Writes text into scratch()/name and returns its path.
std::string write_text(const std::string &name, const std::string &text);

// Fixtures for the job tests.
// Streams video (MPEG-2), audio, subtitle (mov_text), audio, data (timecode).
std::string mixed_mov();
// MP3 audio with a PNG cover picture, a video stream with attached_pic.
std::string cover_mp3();
// MP4 video + audio whose video carries a display matrix (rotated 90).
std::string rotated_mp4();
// A tiny Matroska clip of many small packets that copies for about a
// second: long enough to be caught running.
std::string running_mkv();
// A Matroska video + audio clip far smaller than a pipe's buffer.
std::string small_mkv();

// The MD5 of each stream's packets, in stream order (ffmpeg streamhash).
std::vector<std::string> stream_hashes(const std::string &file);

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string &file);

// Writes bytes into file (any path).
void write_file(const std::string &file, const std::string &bytes);

// The environment of a child that runs with the fault shim preloaded: the
// given settings, LD_PRELOAD of the shim, ASan's leave to be preloaded
// after it, then this process's own environment without the names set here.
std::vector<std::string> shim_environment(std::vector<std::string> settings, const std::string &shim);

// Pointers to each text, then null: an argv or envp for execve.
std::vector<char *> exec_list(std::vector<std::string> &texts);

// Runs argv[0] with argv in a child process whose environment is
// shim_environment(settings, shim), waits for it and returns what it wrote
// to its standard output.
std::string run_with_shim(std::vector<std::string> argv, const std::vector<std::string> &settings,
                          const std::string &shim);

} // namespace fx

#endif
