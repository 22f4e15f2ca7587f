// What the command says of containers and streams: a stream as the probe
// lists it, a container's name as libavformat knows it, and the sentences
// about a stream that a container cannot store, given the container that
// keeps it (which plans find; see cli_advice.h).
#ifndef HUSHREEL_CLI_CONTAINERS_H
#define HUSHREEL_CLI_CONTAINERS_H

#include <cstddef>
#include <string>
#include <vector>

// A stream of an input as the library's probe report lists it.
struct stream_brief {
    int index = -1;
    char type[16] = "?";     // "video", "audio", "subtitle" or "other"
    char codec[32] = "?";    // FFmpeg's codec name, "none" when it has none
    char tag[32] = "";       // the container's codec tag ("gpmd", "tmcd"), when it has one
    char handler[96] = "";   // the track's handler name ("GoPro MET"), when it has one
    char mimetype[96] = "";  // an attachment's
    char filename[128] = ""; // an attachment's
    bool sized = false;      // it has a picture size
};

// The streams of a probe report (or a plan's, which name them by type and
// codec alone); empty when the report failed.
std::vector<stream_brief> streams_of_report(const char *report);

// One entry of a report's "streams".
stream_brief brief_of_entry(const char *entry);

// A stream as the command names it: its kind ("video", "subtitle", "data",
// "attachment", or "timecode" for a timecode track) and what it holds: its
// codec name, or where that is "none" or "bin_data" its codec tag and
// handler ("gpmd: GoPro MET"); an attachment's MIME type and file name
// ("application/x-truetype-font: a.ttf"); nothing for a timecode track.
struct stream_label {
    std::string kind, what;
};
stream_label label_of(const stream_brief &stream);

bool has_audio(const std::vector<stream_brief> &streams);

// The name of the container that libavformat writes for out_path, as it
// names it ("MP4", "iPod H.264 MP4" for .m4v, "Matroska", "MPEG-TS"); the
// extension in capitals when it knows none.
std::string container_name(const char *out_path);

// "stream 2 (subtitle, subrip)", "stream 3 (data, gpmd: GoPro MET)",
// "stream 4 (timecode)" (see label_of()), or "stream 2" for a stream not in
// `streams`.
std::string stream_name(const std::vector<stream_brief> &streams, int index);

// "stream 2 (subtitle, subrip) left out: MP4 cannot store it; .mkv keeps it",
// for stream `index` of an input whose output is out_path; `keeper` is the
// extension of a container that keeps it, null when none does ("no
// supported container keeps it").
std::string describe_left_out(const std::vector<stream_brief> &streams, int index, const char *out_path,
                              const char *keeper);

// "MP4 cannot store stream 2 (subtitle, subrip); .mkv keeps it", for the
// stream that made an output's header fail; with `strict`, adds that without
// --strict the stream would be left out. A video whose picture size FFmpeg
// could not read (an input cut in mid-stream) no container takes: that is
// what is said of it.
std::string describe_refused(const std::vector<stream_brief> &streams, int index, const char *out_path,
                             const char *keeper, bool strict);

// "stream 3 (timecode) cannot be written back into .MP4: use -o with
// .mov, which keeps it", for a stream that replacing in_path in place would
// lose.
std::string describe_unstorable_in_place(const std::vector<stream_brief> &streams, int index, const char *in_path,
                                         const char *keeper);

// True when out_path names a container that writes files of its own (HLS,
// DASH, image sequences), which the library refuses.
bool is_multi_file_output(const char *out_path);

#endif
