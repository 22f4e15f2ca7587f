// Advice about a stream that the output's container cannot store: which
// other container keeps it, found by plans of the input into the common
// containers, since only a header written for real knows. Also the one way
// the command asks the library for a plan.
#ifndef HUSHREEL_CLI_ADVICE_H
#define HUSHREEL_CLI_ADVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli_containers.h"
#include "cli_task.h"

// The library's plan of in_path into out_path with `options`, FFmpeg's lines
// hidden (a job's start says them again). The text is the library's own:
// valid until the next plan.
const char *quiet_plan(const char *in_path, const char *out_path, uint32_t options);

// A path in `folder` with extension `ext` that names no file, for a plan of
// a container: a plan checks that the folder would take it, and would judge
// an existing file as an output to replace.
std::string unused_path(const std::string &folder, const char *ext);

// The same for the library's probe report of path.
const char *quiet_probe(const char *path);

// The streams of a plan of in_path, named as the command names them: where
// one is of type "other" (data, a timecode, an attachment), which a plan
// names by type and codec alone, those of a probe of the input instead.
std::vector<stream_brief> named_streams(const char *in_path, const char *plan);

// What the start would say of the file, by a plan of it into Matroska: the
// start code that refuses it, 0 when it would start.
int32_t start_verdict(const char *path);

// How strip copies an MP4 or MOV file (in_format, the probe's "format")
// into out_path, from its plan's "method" ("boxes", "remux", or empty where
// the job strips metadata): "copied by editing its boxes (every other byte
// kept)", or why it is remuxed instead; empty for a file of another kind.
std::string copy_method_words(const char *in_format, const char *in_path, const char *out_path, const char *method);

// The same for a file that strip writes back under its own extension, as the
// probe view tells it: by a plan with the command's default options.
std::string own_kind_copy_words(const char *path, const char *in_format);

// The extension of the first of .mkv, .mov, .mp4, .ts and .webm, the
// output's own container aside, whose plan of t's input copies input
// stream `index`; null when none does. Matroska comes first, as it stores
// nearly every codec, subtitle and attachment; MOV stores the timecode and
// data tracks of cameras; MP4 its own subtitles; MPEG-TS teletext and KLV;
// WebM little but its own. The plans are made once per task, at the first
// question, under names in the output's folder that no file has; they write
// nothing.
const char *container_keeping(task &t, int index);

#endif
