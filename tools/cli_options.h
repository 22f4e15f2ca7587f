// The command's arguments: usage texts, exit statuses and the parsing of a
// command line into an options record.
#ifndef HUSHREEL_CLI_OPTIONS_H
#define HUSHREEL_CLI_OPTIONS_H

#include <vector>

constexpr int EXIT_ALL_DONE = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;
constexpr int MAX_JOBS = 4;

extern const char MAIN_USAGE[];
extern const char PROBE_USAGE[];
extern const char STRIP_USAGE[];

// How much of FFmpeg's own log is shown.
enum class verbosity { quiet, errors, warnings };

struct probe_options {
    bool json = false;
    verbosity log = verbosity::errors;
    std::vector<const char *> files;
};

struct strip_options {
    bool json = false;
    bool force = false;
    bool strip_metadata = false;  // leave out metadata and chapters
    bool strict = false;          // fail a file with a stream the container cannot store
    bool drop_unstorable = false; // leave such a stream out, also where --in-place then loses it
    bool sync = false;            // a done output is on stable storage
    bool in_place = false;        // each FILE is replaced by its copy
    bool recursive = false;       // folders among the FILEs are walked
    bool dry_run = false;         // say what would be written, write nothing
    bool verify = false;          // each output is read back and compared before it is named
    bool no_verify = false;       // not even with --in-place, which verifies by default
    bool update = false;          // -u: skip an output that is not older than its input
    bool keep_times = true;       // outputs take their inputs' times
    verbosity log = verbosity::errors;
    const char *out_dir = nullptr; // null for one IN and OUT
    const char *ext = nullptr;
    int max_jobs = 0;
    std::vector<const char *> files; // the FILEs, or IN and OUT
};

// Prints the problem on stderr in one line, with where to find the usage;
// returns EXIT_USAGE.
int usage_error(const char *usage, const char *problem, const char *detail);

bool is_flag(const char *arg, const char *short_name, const char *long_name);

// Each parses argv[2...] into *options. Returns -1 when the command is to
// run, or the exit status when it is done already (help, usage error).
int parse_probe_options(int argc, char **argv, probe_options *options);
int parse_strip_options(int argc, char **argv, strip_options *options);

#endif
