// The command's arguments; see cli_options.h.
#include "cli_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Plain text without format directives. usage_error() tells the usage texts apart by address, and
// this one gets the hint "hushreel --help" because it is neither STRIP_USAGE nor PROBE_USAGE.
const char MAIN_USAGE[] = "usage: hushreel COMMAND [OPTION...] ARG...\n"
                          "\n"
                          "Removes every audio stream from video files without re-encoding anything.\n"
                          "\n"
                          "commands:\n"
                          "  probe [--json] FILE...          show a file's streams and what removing its audio saves\n"
                          "  strip [OPTION...] IN OUT        copy IN to OUT without its audio\n"
                          "  strip -o DIR [OPTION...] FILE...\n"
                          "                                  the same for many files, written into DIR\n"
                          "  verify [--json] IN OUT          check that OUT holds IN's packets but audio\n"
                          "\n"
                          "  --version   print the command's and the library's version\n"
                          "  --help      print this help; 'hushreel help COMMAND' explains a command\n"
                          "\n"
                          "exit status: 0 every job done, 1 a file failed or was refused, 2 usage error;\n"
                          "stopped by a signal, every job is cancelled, no partial file is left, and the\n"
                          "command ends by that signal (a shell sees 130 for Ctrl-C, 143 for SIGTERM)\n";

// Goes to stdout when help is asked for. On an error only the one-line hint of usage_error() is
// printed, so the problem is not buried under this text.
const char PROBE_USAGE[] = "usage: hushreel probe [--json] [-v|-q] FILE...\n"
                           "\n"
                           "Prints each FILE's container, duration, size and streams, its number of\n"
                           "audio tracks and about how much removing them would save.\n"
                           "\n"
                           "  --json         print each file's report as one line of JSON instead\n"
                           "  -v, --verbose  also show FFmpeg's warnings, not only its errors\n"
                           "  -q, --quiet    show none of FFmpeg's messages\n"
                           "\n"
                           "exit status: 0 every file read, 1 a file could not be read, 2 usage error\n";

// The limits and pairings told here are enforced in check_strip_options(). The range "1 to 4" is
// written out here and again in its -j message, while the check itself uses MAX_JOBS, so a change
// of that constant has to reach both texts.
const char STRIP_USAGE[] = "usage: hushreel strip [OPTION...] IN OUT\n"
                           "       hushreel strip -o DIR [--ext EXT] [-j N] [-r] [-u] [OPTION...] FILE...\n"
                           "       hushreel strip --in-place [-j N] [-r] [OPTION...] FILE...\n"
                           "\n"
                           "Copies video, subtitle and other streams packet for packet, leaving out every\n"
                           "audio stream. The output's extension chooses its container. Metadata and\n"
                           "chapters are kept, and a stream that the container cannot store is left out\n"
                           "with a note naming it. An output takes its input's access and modification\n"
                           "times. The same file named twice (also through a symbolic link) is stripped\n"
                           "once.\n"
                           "\n"
                           "  -o, --output-dir DIR  write each FILE as DIR/<its file name>, making DIR\n"
                           "                        and its parents when missing\n"
                           "      --ext EXT         with -o: give each output the extension EXT (mkv, mp4...)\n"
                           "  -j, --jobs N          with -o or --in-place: run up to N jobs at once, 1 to 4\n"
                           "                        (default: 4, or the number of cores if fewer)\n"
                           "  -r, --recursive       with -o or --in-place: take folders, and copy the media\n"
                           "                        files in them, keeping their tree under DIR (DIR\n"
                           "                        itself is left out of the walk)\n"
                           "      --in-place        replace each FILE by its copy, durably, keeping its\n"
                           "                        mode, owner and time; only once the copy is done,\n"
                           "                        and only if the FILE did not change meanwhile\n"
                           "      --dry-run         say what would be written, and write nothing\n"
                           "      --verify          read each copy back and compare it with its input\n"
                           "                        before it is named; a copy that differs fails\n"
                           "                        (--in-place does this unless --no-verify)\n"
                           "      --no-verify       with --in-place: replace without reading back\n"
                           "  -f, --force           replace output files that exist already\n"
                           "  -u, --update          skip an output that exists and is not older than its\n"
                           "                        input (within 2 s on FAT and exFAT); replace older ones\n"
                           "      --no-preserve-times\n"
                           "                        date each output when written, not as its input\n"
                           "      --strip-metadata  leave out metadata and chapters (titles, dates, places)\n"
                           "      --strict          fail a file with a stream that the container cannot\n"
                           "                        store, instead of leaving that stream out\n"
                           "      --drop-unstorable leave such a stream out (the default), also with\n"
                           "                        --in-place, which otherwise changes no such file\n"
                           "      --sync            flush each output to disk before calling it done\n"
                           "      --json            print each job's result report as one line of JSON\n"
                           "  -v, --verbose         also show FFmpeg's warnings, not only its errors\n"
                           "  -q, --quiet           say nothing when all goes well, only errors\n"
                           "\n"
                           "Short options bundle: -fq, -rj4. On a terminal, progress is shown on\n"
                           "stderr, with FFmpeg's errors above it.\n"
                           "Ctrl-C, SIGTERM or SIGHUP cancels every job, leaves no partial file behind,\n"
                           "and ends the command by that signal, so that a shell loop stops too.\n"
                           "\n"
                           "exit status: 0 every job done (or, with -u, up to date), 1 a file failed or\n"
                           "was refused, 2 usage error; a shell sees 130 after Ctrl-C, 143 after SIGTERM\n";

namespace {

// What the parsers return when the command should go on. It is negative so that it stays apart
// from the exit statuses 0 to 2 that the help texts list; any other result means that the command
// is to end with that status.
constexpr int RUN = -1;

// Three results and not two, because an option at the very end of the line without its value needs
// another message than an unknown option.
enum class option_match { none, found, missing_value };

// Matches argv[*i] against a long option that takes a value, in the forms
// "--long VALUE" and "--long=VALUE".
option_match long_value(int argc, char **argv, int *i, const char *long_name, const char **value) {
    const char *arg = argv[*i];
    const size_t long_len = std::strlen(long_name);
    if (std::strcmp(arg, long_name) == 0) {
        // Neither *i nor *value has changed at this point, so the caller can still name the option
        // in its error.
        if (*i + 1 >= argc) return option_match::missing_value;
        *value = argv[++*i];
        return option_match::found;
    }
    // The character after the name must be '=', so "--extra" does not pass for "--ext". Reading
    // arg[long_len] stays in bounds: the first long_len characters matched, so at worst it is the
    // terminating null. "--ext=" is found with an empty value, which check_strip_options() refuses
    // later.
    if (std::strncmp(arg, long_name, long_len) == 0 && arg[long_len] == '=') {
        *value = arg + long_len + 1;
        return option_match::found;
    }
    return option_match::none;
}

// The number of cores online, capped at MAX_JOBS: with 2 cores the result is 2, with 16 it is
// MAX_JOBS. sysconf() gives -1 when it cannot tell, and that also ends in MAX_JOBS.
int default_jobs() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores >= 1 && cores < MAX_JOBS ? static_cast<int>(cores) : MAX_JOBS;
}

// Checks the values and their combinations once every argument is read.
int check_strip_options(const char *jobs_text, strip_options *options) {
    // Set first, so that max_jobs holds a usable number even when no -j was given.
    options->max_jobs = default_jobs();
    if (jobs_text) {
        char *end = nullptr;
        // strtol() stops at the first character that is no digit, so "4x" leaves end on the 'x'
        // and is refused. A number too large for a long comes back as LONG_MAX, which the upper
        // bound refuses, so the cast to int below cannot overflow.
        const long value = std::strtol(jobs_text, &end, 10);
        if (*jobs_text == '\0' || *end != '\0' || value < 1 || value > MAX_JOBS)
            return usage_error(STRIP_USAGE, "-j takes a number from 1 to 4, not ", jobs_text);
        options->max_jobs = static_cast<int>(value);
    }
    const char *ext = options->ext;
    // The extension may be written with or without its dot, so both "" and "." count as no name,
    // while "mkv" and ".mkv" pass.
    if (ext && *(ext[0] == '.' ? ext + 1 : ext) == '\0') return usage_error(STRIP_USAGE, "--ext needs a name", "");
    // Each flag has its own field, so giving both is noticed here whatever their order; with one
    // shared field the later would silently win.
    if (options->verify && options->no_verify)
        return usage_error(STRIP_USAGE, "--verify and --no-verify contradict each other", "");
    if (options->strict && options->drop_unstorable)
        return usage_error(STRIP_USAGE, "--strict and --drop-unstorable contradict each other", "");
    // Three forms of the command, told apart in this order: replace in place, write into a
    // directory, or copy IN to OUT. -j and -r are accepted in the first two.
    if (options->in_place) {
        if (options->out_dir || ext || options->update)
            return usage_error(STRIP_USAGE, "--in-place takes no -o, --ext or -u", "");
        if (options->files.empty()) return usage_error(STRIP_USAGE, "strip --in-place needs at least one FILE", "");
    } else if (options->out_dir) {
        // out_dir is tested as a pointer above, so -o '' still selects this form and is refused
        // here, instead of being taken for a missing -o.
        if (*options->out_dir == '\0') return usage_error(STRIP_USAGE, "-o needs a directory", "");
        if (options->files.empty()) return usage_error(STRIP_USAGE, "strip -o DIR needs at least one FILE", "");
    } else {
        // Tests jobs_text and not max_jobs, since max_jobs is filled in by now even when the user
        // gave no -j.
        if (ext || jobs_text || options->recursive)
            return usage_error(STRIP_USAGE, "--ext, -j and -r go with -o DIR", "");
        if (options->files.size() != 2)
            return usage_error(STRIP_USAGE, "strip needs IN and OUT, or -o DIR and FILEs", "");
    }
    return RUN;
}

// Reads a long strip flag that takes no value; false for any other argument.
bool strip_long_flag(const char *arg, strip_options *options) {
    // Whole words are compared, so "--force=1" matches nothing here, nor in long_value()
    // afterwards, and ends as an unknown option.
    if (std::strcmp(arg, "--json") == 0)
        options->json = true;
    else if (std::strcmp(arg, "--force") == 0)
        options->force = true;
    else if (std::strcmp(arg, "--strip-metadata") == 0)
        options->strip_metadata = true;
    else if (std::strcmp(arg, "--strict") == 0)
        options->strict = true;
    else if (std::strcmp(arg, "--drop-unstorable") == 0)
        options->drop_unstorable = true;
    else if (std::strcmp(arg, "--sync") == 0)
        options->sync = true;
    else if (std::strcmp(arg, "--in-place") == 0)
        options->in_place = true;
    else if (std::strcmp(arg, "--recursive") == 0)
        options->recursive = true;
    else if (std::strcmp(arg, "--dry-run") == 0)
        options->dry_run = true;
    else if (std::strcmp(arg, "--verify") == 0)
        options->verify = true;
    else if (std::strcmp(arg, "--no-verify") == 0)
        options->no_verify = true;
    else if (std::strcmp(arg, "--update") == 0)
        options->update = true;
    else if (std::strcmp(arg, "--no-preserve-times") == 0)
        options->keep_times = false;
    else if (std::strcmp(arg, "--verbose") == 0)
        options->log = verbosity::warnings;
    else if (std::strcmp(arg, "--quiet") == 0)
        options->log = verbosity::quiet;
    else
        return false;
    return true;
}

// Reads -v and -q, the short flags that both commands take.
bool verbosity_letter(char letter, verbosity *log) {
    // -v and -q write the same field as --verbose and --quiet, so the last one on the command line
    // wins: "-vq" is quiet, "-qv" shows warnings.
    if (letter == 'v') {
        *log = verbosity::warnings;
        return true;
    }
    if (letter == 'q') {
        *log = verbosity::quiet;
        return true;
    }
    return false;
}

// "-x": the problem of an unknown letter in a bundle of short options.
int unknown_letter(const char *usage, char letter) {
    // A local buffer is enough, because usage_error() prints the text before it returns.
    const char name[3] = {'-', letter, '\0'};
    return usage_error(usage, "unknown option ", name);
}

// Reads a bundle of short options, "-fq", "-rj4" or "-ro DIR", as getopt
// does: letters that take no value, then at most one that takes the rest of
// the word or, when nothing is left, the next argument. Returns RUN to go on,
// or the exit status.
int strip_short_options(int argc, char **argv, int *i, strip_options *options, const char **jobs_text) {
    const char *arg = argv[*i];
    for (const char *p = arg + 1; *p != '\0'; ++p) {
        const char letter = *p;
        // The value ends the bundle, so the order of letters matters: "-rj4" sets recursive and
        // then takes "4", "-fo out" writes into "out", but "-of out" takes "f" as the directory
        // and leaves "out" as a file. "-j=4" gives the value "=4", which is refused as a number.
        if (letter == 'o' || letter == 'j') {
            const char **value = letter == 'o' ? &options->out_dir : jobs_text;
            if (p[1] != '\0') {
                *value = p + 1;
            } else {
                // Moving *i on keeps the caller's loop from reading the value again as a file or
                // an option.
                if (*i + 1 >= argc) return usage_error(STRIP_USAGE, "missing value for ", letter == 'o' ? "-o" : "-j");
                *value = argv[++*i];
            }
            return RUN;
        }
        if (letter == 'h') {
            (void)std::fputs(STRIP_USAGE, stdout);
            return EXIT_ALL_DONE;
        }
        if (letter == 'f')
            options->force = true;
        else if (letter == 'r')
            options->recursive = true;
        else if (letter == 'u')
            options->update = true;
        else if (!verbosity_letter(letter, &options->log))
            return unknown_letter(STRIP_USAGE, letter);
    }
    return RUN;
}

} // namespace

// Prints detail straight after problem, so a problem text that is followed by a detail ends in a
// space, and one without takes "". Neither may be null. `usage` is compared by address, so pass
// the array itself, not a copy. Returns the status, so that callers can report and leave in one
// statement: "hushreel: unknown option --foo; try 'hushreel strip --help'".
int usage_error(const char *usage, const char *problem, const char *detail) {
    const char *help = usage == STRIP_USAGE   ? "hushreel strip --help"
                       : usage == PROBE_USAGE ? "hushreel probe --help"
                                              : "hushreel --help";
    std::fprintf(stderr, "hushreel: %s%s; try '%s'\n", problem, detail, help);
    return EXIT_USAGE;
}

// Compares the whole argument, so a bundle such as "-hq" does not match "-h". short_name may be
// null for a flag without a short form; long_name may not.
bool is_flag(const char *arg, const char *short_name, const char *long_name) {
    return (short_name != nullptr && std::strcmp(arg, short_name) == 0) || std::strcmp(arg, long_name) == 0;
}

// Returns RUN with at least one file in options, or the exit status once help or an error has been
// printed. Reading starts at argv[2], after the program and the command.
int parse_probe_options(int argc, char **argv, probe_options *options) {
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        // A lone "-" and an empty argument count as files, and so does everything after "--",
        // which lets a file name begin with a dash.
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            options->files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            (void)std::fputs(PROBE_USAGE, stdout);
            return EXIT_ALL_DONE;
        } else if (std::strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            options->log = verbosity::warnings;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            options->log = verbosity::quiet;
        } else if (arg[1] == '-') {
            // "--" and the known long options are handled above, so a second dash here means an
            // unknown one. It must be caught before the bundle loop, which would complain of the
            // letter '-' instead of naming the whole word.
            return usage_error(PROBE_USAGE, "unknown option ", arg);
        } else {
            // A bundle of short flags: "-qh".
            for (const char *p = arg + 1; *p != '\0'; ++p) {
                if (*p == 'h') {
                    (void)std::fputs(PROBE_USAGE, stdout);
                    return EXIT_ALL_DONE;
                }
                if (!verbosity_letter(*p, &options->log)) return unknown_letter(PROBE_USAGE, *p);
            }
        }
    }
    // Checked after the loop, so that "probe --help" works without a file.
    if (options->files.empty()) return usage_error(PROBE_USAGE, "probe needs at least one FILE", "");
    return RUN;
}

// Fills options from argv and returns like parse_probe_options(). out_dir and ext point into argv
// and are not copied, so argv must outlive options. Files and options may be mixed in any order,
// and a value given twice keeps the later one.
int parse_strip_options(int argc, char **argv, strip_options *options) {
    // The -j value stays text until all arguments are read. Its check therefore comes last, and
    // "-j 99 --help" prints the help rather than an error.
    const char *jobs_text = nullptr;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            options->files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            (void)std::fputs(STRIP_USAGE, stdout);
            return EXIT_ALL_DONE;
        }
        if (arg[1] != '-') {
            // i goes in by pointer, because "-o DIR" and "-j N" use up the next argument as well.
            const int status = strip_short_options(argc, argv, &i, options, &jobs_text);
            if (status != RUN) return status;
            continue;
        }
        if (strip_long_flag(arg, options)) continue;
        // Each later name is tried only while the result is none, so a missing value is not
        // overwritten by the next try. i moves only on a match, while arg keeps pointing at the
        // option for the messages below.
        option_match match = long_value(argc, argv, &i, "--output-dir", &options->out_dir);
        if (match == option_match::none) match = long_value(argc, argv, &i, "--ext", &options->ext);
        if (match == option_match::none) match = long_value(argc, argv, &i, "--jobs", &jobs_text);
        if (match == option_match::missing_value) return usage_error(STRIP_USAGE, "missing value for ", arg);
        if (match == option_match::none) return usage_error(STRIP_USAGE, "unknown option ", arg);
    }
    // Combinations can be judged only now: with "strip a.mkv --in-place", the form of the command
    // is not known until the last argument.
    return check_strip_options(jobs_text, options);
}
