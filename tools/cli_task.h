// One input of the strip command: its output, its job and how it ended.
#ifndef HUSHREEL_CLI_TASK_H
#define HUSHREEL_CLI_TASK_H

#include <cstdint>
#include <string>

// no_audio: the input is already what the user wants; not_started: a signal
// stopped the run before its turn came.
enum class outcome { waiting, running, done, failed, refused, cancelled, no_audio, not_started };

struct task {
    const char *in_path = nullptr;
    std::string out_path;
    outcome result = outcome::waiting;
    int32_t id = -1;
    int64_t started_ms = 0;
    std::string progress_json; // the latest progress report while it runs
    std::string reason;        // why it was refused or failed
    int64_t in_size = 0;
    int64_t out_size = 0;
    int64_t saved = 0;
    int64_t elapsed_ms = 0;
};

int64_t monotonic_ms();

#endif
