// FFmpeg's log, taken over: its lines are shown through the display in the
// command's own form, by level, and read for the signs of a truncated input.
#ifndef HUSHREEL_CLI_LOG_H
#define HUSHREEL_CLI_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli_containers.h"
#include "cli_options.h"

// Sends FFmpeg's log lines to the display from now on: none when quiet,
// errors by default, warnings too when verbose.
void take_over_ffmpeg_log(verbosity shown);

// Tells the log that the calling thread works on the input `path` (for the
// lines that name no file of their own), and whether its lines are shown:
// the command's own look at an input repeats what the job's start says.
// Ends with end_input_scope(). Calls into the library that open an input
// run inside one.
void begin_input_scope(const char *path, bool shown);
void end_input_scope();

// Tells the log, before a job starts, what to say of the lines of its output
// out_path: they name `shown`, the file that the user named (with
// --in-place the input, not the hidden copy), and an output stream that they
// number is named by its index among the input's `streams`, as the
// command's own messages number streams (only shown with -v when it cannot
// be told).
void name_output(const std::string &out_path, const char *shown, const std::vector<stream_brief> &streams);

// A job's lines that name no file of their own (a parser's, on its worker
// thread) are said to be about its input `path`. The library names each
// worker thread by its job's id, and gives a start the lowest free id:
// expect_job() takes that id for path before the start, so that the
// worker's first line already finds it, and returns it; settle_job() takes
// the id the start gave (negative for none) instead; forget_job() gives an
// id back when its job is freed.
int32_t expect_job(const char *path);
void settle_job(int32_t expected, int32_t id);
void forget_job(int32_t id);

// FFmpeg's line in the command's words: advice about options of FFmpeg's
// own tool, which hushreel does not have, is left out or said otherwise;
// empty when nothing of the line is left to say.
std::string without_ffmpeg_advice(const std::string &line);

// True when FFmpeg has said, while reading the input `path`, that the input
// ended early.
bool input_looked_truncated(const char *path);

#endif
