// One input of the strip command: its output, its job and how it ended.
#ifndef HUSHREEL_CLI_TASK_H
#define HUSHREEL_CLI_TASK_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "cli_containers.h"

// no_audio: the input is already what the user wants; up_to_date: with -u,
// its output exists and is not older than it; not_started: a signal stopped
// the run before its turn came.
enum class outcome { waiting, running, done, failed, refused, cancelled, no_audio, up_to_date, not_started };

// What names a file and tells a change to it: a file saved over it by an
// editor is another inode, one written into has another size, modification
// or change time.
struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    timespec modified{};
    timespec changed{};
};

// Which input streams a plan of the input into another container copies,
// for advice about a stream that the output's container cannot store.
struct container_plan {
    const char *ext = nullptr; // ".mkv"
    std::vector<int> copied;
};

struct task {
    const char *in_path = nullptr;
    std::string out_path;
    uint32_t start_options = 0;        // HUSHREEL_* option bits of its job
    std::vector<stream_brief> streams; // the input's, probed before its job starts
    outcome result = outcome::waiting;
    int32_t id = -1;
    int64_t started_ms = 0;
    std::string progress_json;   // the latest progress report while it runs
    std::string reason;          // why it was refused or failed
    std::string unreadable;      // with -r: a folder among the inputs' that could not be read, and why
    std::string replaced_path;   // with --in-place: the file that the copy replaces
    file_identity original;      // with --in-place: that file as its job started
    bool folder_pending = false; // with -r, or -o DIR that is missing: the output's folder is made before the run
    bool update = false;         // -u: an output that is not older than its input is left as it is
    bool keep_times = true;      // the output takes the input's access and modification times
    bool input_dated = false;    // input_times holds the input's times as its job started
    timespec input_times[2]{};   // access, modification
    int64_t in_size = 0;
    int64_t out_size = 0;
    int64_t saved = 0; // in_size - out_size: negative when the output grew
    int64_t elapsed_ms = 0;
    std::vector<int> dropped; // input streams that the output left out
    int64_t dropped_unlisted = 0;
    std::vector<container_plan> other_containers; // planned on the first question of advice
};

int64_t monotonic_ms();

#endif
