// What the command knows of containers, to explain the library's choices: a
// container's name from an output's extension, and which container keeps a
// stream that another one cannot store.
#ifndef HUSHREEL_CLI_CONTAINERS_H
#define HUSHREEL_CLI_CONTAINERS_H

#include <cstddef>
#include <vector>

// A stream of an input as the library's probe report lists it.
struct stream_brief {
    int index = -1;
    char type[16] = "?";  // "video", "audio", "subtitle" or "other"
    char codec[32] = "?"; // FFmpeg's codec name, "none" when it has none
    bool timed = false;   // it has a frame rate: a timecode or data track, not an attachment
    bool sized = false;   // it has a picture size
};

// The streams of a probe report; empty when the report failed.
std::vector<stream_brief> streams_of_report(const char *report);

// "stream 2 (subtitle, subrip) left out: MP4 cannot store it; .mkv keeps it",
// for stream `index` of an input whose output is out_path. The stream is
// looked up in `streams`; one not found is named by its index alone.
void describe_left_out(const std::vector<stream_brief> &streams, int index, const char *out_path, char *dst,
                       size_t cap);

// "MP4 cannot store stream 2 (subtitle, subrip); .mkv keeps it", for the
// stream that made an output's header fail; with `strict`, adds that without
// --strict the stream would be left out. A video whose picture size FFmpeg
// could not read (an input cut in mid-stream) no container takes: that is
// what is said of it.
void describe_refused(const std::vector<stream_brief> &streams, int index, const char *out_path, bool strict, char *dst,
                      size_t cap);

// True when out_path names a container that writes files of its own (HLS,
// DASH, image sequences), which the library refuses.
bool is_multi_file_output(const char *out_path);

#endif
