// The hushreel command: shows what a media file holds and copies video files
// without their audio, one file or a batch, with progress on a terminal.
// Built on the library's public header alone.
#include <hushreel.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli_display.h"
#include "cli_dry_run.h"
#include "cli_in_place.h"
#include "cli_inputs.h"
#include "cli_jobs.h"
#include "cli_log.h"
#include "cli_options.h"
#include "cli_probe.h"
#include "cli_report.h"
#include "cli_rerun.h"
#include "cli_signals.h"
#include "cli_text.h"
#include "cli_verify.h"

namespace {

// The option bits of each job: by default a job keeps what a stream copy
// keeps and leaves out the streams that the container cannot store. A copy
// without a packet is no copy; a file without audio is copied, as ffmpeg -an
// copies it, where an output is written (in place it is left as it is).
uint32_t start_options_of(const strip_options &options) {
    uint32_t bits = HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE | HUSHREEL_FAIL_EMPTY;
    if (!options.in_place) bits |= HUSHREEL_ALLOW_NO_AUDIO;
    if (options.strip_metadata) bits &= ~HUSHREEL_KEEP_METADATA;
    if (options.strict) bits &= ~HUSHREEL_DROP_UNSTORABLE;
    if (options.sync) bits |= HUSHREEL_DURABLE;
    // An original is only replaced by a copy that was read back.
    if (options.verify || (options.in_place && !options.no_verify)) bits |= HUSHREEL_VERIFY;
    return bits;
}

void add_task(std::vector<task> &tasks, const input_file &in, std::string out_path, const strip_options &options,
              uint32_t start_options) {
    task &t = tasks.emplace_back();
    t.update = options.update;
    t.keep_times = options.keep_times;
    t.in_path = in.path.c_str();
    // An input that could not be read or looked at has no output.
    t.out_path = in.unreadable.empty() ? std::move(out_path) : std::string();
    t.unreadable = in.unreadable;
    t.start_options = start_options;
}

// DIR/NAME, NAME with the extension EXT when given.
std::string batch_output_path(const char *out_dir, std::string name, const char *ext) {
    if (ext) {
        name.resize(name.size() - std::strlen(file_extension_of(name.c_str())));
        name += '.';
        name += ext[0] == '.' ? ext + 1 : ext;
    }
    std::string path = out_dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// An existing folder as OUT takes the input's name, as cp does.
bool is_folder(const char *path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A file that an input names: the file (device and inode) and, links
// resolved, the folder that holds it (device and inode) and its name there,
// so that two hard links, two names of one file that a walk finds apart,
// stay two inputs. With the name the input first gave it.
struct named_file {
    file_identity file, folder;
    std::string entry;
    const char *path;
};

bool same_entry(const named_file &a, const named_file &b) {
    return a.file.device == b.file.device && a.file.inode == b.file.inode && a.folder.device == b.folder.device &&
           a.folder.inode == b.folder.inode && a.entry == b.entry;
}

// True when `in` names, also through a symbolic link or as found by -r
// and named, a file that an earlier input named; says so. Adds it to
// `taken` when not.
bool is_taken(const input_file &in, std::vector<named_file> &taken) {
    char *resolved = realpath(in.path.c_str(), nullptr);
    if (!resolved) return false;
    named_file named{{}, {}, file_name_of(resolved), in.path.c_str()};
    const bool known = file_key(resolved, &named.file) && file_key(folder_of(resolved).c_str(), &named.folder);
    std::free(resolved);
    if (!known) return false;
    for (const named_file &earlier : taken) {
        if (!same_entry(earlier, named)) continue;
        inform(in.path.c_str(), ("the same file as " + std::string(earlier.path) + ": stripped once").c_str());
        return true;
    }
    taken.push_back(std::move(named));
    return false;
}

// One task per input: into -o DIR, over itself with --in-place, or IN to OUT.
std::vector<task> plan_tasks(const strip_options &options, const std::vector<input_file> &inputs) {
    std::vector<task> tasks;
    const uint32_t start_options = start_options_of(options);
    if (options.in_place) {
        // The input is replaced only by a copy that is on stable storage.
        for (const input_file &in : inputs) {
            add_task(tasks, in, {}, options, start_options | HUSHREEL_DURABLE);
            if (!in.unreadable.empty()) continue;
            plan_in_place(tasks.back());
            // A link and its target are one file, stripped once.
            const task &added = tasks.back();
            const auto same = std::find_if(tasks.begin(), tasks.end() - 1, [&added](const task &earlier) {
                return earlier.replaced_path == added.replaced_path;
            });
            if (same == tasks.end() - 1) continue;
            inform(added.in_path, ("the same file as " + std::string(same->in_path) + ": stripped once").c_str());
            tasks.pop_back();
        }
    } else if (options.out_dir) {
        const bool dir_missing = !is_folder(options.out_dir);
        std::vector<named_file> taken; // the inputs' files, for one named twice
        for (const input_file &in : inputs) {
            if (in.unreadable.empty() && is_taken(in, taken)) continue;
            add_task(tasks, in, batch_output_path(options.out_dir, in.kept_name, options.ext), options, start_options);
            tasks.back().folder_pending = dir_missing || in.kept_name.find('/') != std::string::npos;
        }
    } else if (is_folder(options.files[1])) {
        add_task(tasks, inputs[0], batch_output_path(options.files[1], file_name_of(options.files[0]), nullptr),
                 options, start_options);
    } else {
        add_task(tasks, inputs[0], options.files[1], options, start_options);
    }
    return tasks;
}

int command_probe(int argc, char **argv) {
    probe_options options;
    const int status = parse_probe_options(argc, argv, &options);
    if (status >= 0) return status;
    take_over_ffmpeg_log(options.log);
    return run_probe(options);
}

int command_strip(int argc, char **argv) {
    strip_options options;
    const int status = parse_strip_options(argc, argv, &options);
    if (status >= 0) return status;

    const bool batch = options.out_dir != nullptr || options.in_place;
    const bool quiet = options.log == verbosity::quiet;
    show_information(!quiet);
    read_terminal_width();
    // Looking for media under -r opens files too.
    take_over_ffmpeg_log(options.log);
    // Owns the names that the tasks point to.
    const std::vector<input_file> inputs =
        batch ? collect_inputs(options) : std::vector<input_file>{{options.files[0], {}, {}}};
    std::vector<task> tasks = plan_tasks(options, inputs);

    // The copies that replace inputs are private until each is complete and
    // takes its original's mode.
    if (options.in_place) (void)umask(077);
    watch_stop_signals();
    enable_progress(isatty(STDERR_FILENO) == 1 && !quiet);
    refuse_unsafe_tasks(tasks, options.force, options.drop_unstorable, options.json);
    const bool dir_missing = options.out_dir != nullptr && !is_folder(options.out_dir);
    if (options.dry_run) {
        if (dir_missing) inform(options.out_dir, "folder would be made, with its parents");
        return dry_run(tasks, options.json);
    }
    make_output_folders(tasks, options.json);
    if (dir_missing && is_folder(options.out_dir)) inform(options.out_dir, "folder made, with its parents");
    const bool finished = run_tasks(tasks, options.max_jobs, batch, options.json);
    // Quiet: a run that went well says nothing, as cp does.
    if (!options.json && !quiet) {
        if (batch)
            print_summary(tasks);
        else if (tasks[0].result == outcome::done)
            print_strip_result(tasks[0]);
    }
    if (!finished) return EXIT_INTERRUPTED;
    // A file without audio already is what the user asked for.
    const bool all_done = std::all_of(tasks.begin(), tasks.end(), [](const task &t) {
        return t.result == outcome::done || t.result == outcome::no_audio || t.result == outcome::up_to_date;
    });
    return all_done ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
}

// "hushreel help strip" is "hushreel strip --help".
int command_help(const char *command) {
    const char *usage = std::strcmp(command, "probe") == 0    ? PROBE_USAGE
                        : std::strcmp(command, "strip") == 0  ? STRIP_USAGE
                        : std::strcmp(command, "verify") == 0 ? VERIFY_USAGE
                                                              : nullptr;
    if (!usage) return usage_error(MAIN_USAGE, "no help for an unknown command ", command);
    (void)std::fputs(usage, stdout);
    return EXIT_ALL_DONE;
}

int run_command(int argc, char **argv) {
    if (argc < 2) return usage_error(MAIN_USAGE, "no command given", "");
    const char *command = argv[1];
    if (std::strcmp(command, "--version") == 0) {
        std::printf("hushreel %s\n", hushreel_version());
        return EXIT_ALL_DONE;
    }
    if (std::strcmp(command, "help") == 0 && argc > 2) return command_help(argv[2]);
    if (is_flag(command, "-h", "--help") || std::strcmp(command, "help") == 0) {
        (void)std::fputs(MAIN_USAGE, stdout);
        return EXIT_ALL_DONE;
    }
    if (std::strcmp(command, "probe") == 0) return command_probe(argc, argv);
    if (std::strcmp(command, "strip") == 0) return command_strip(argc, argv);
    if (std::strcmp(command, "verify") == 0) return command_verify(argc, argv);
    return usage_error(MAIN_USAGE, "unknown command ", command);
}

} // namespace

int main(int argc, char **argv) {
    // The user's character set, for the width of names on the terminal;
    // numbers keep the C locale's decimal point.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before any thread starts
    (void)std::setlocale(LC_CTYPE, "");
#ifdef __GLIBC__
    // A copy allocates and frees a buffer for every packet. glibc keeps
    // small freed blocks in fast bins and merges them all again at each
    // larger request, which took a sixth of the time of a file of small
    // packets (a ten-hour low-rate MP4; bench/README.md); its per-thread
    // cache still serves small blocks without them.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before any thread starts
    (void)mallopt(M_MXFAST, 0);
#endif
    const int status = run_command(argc, argv);
    // Every write to stdout is checked here at once (its error flag stays
    // set): output lost to a full disk or a closed pipe must not look done.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "hushreel: cannot write to standard output\n");
        end_by_stop_signal();
        return status == EXIT_ALL_DONE ? EXIT_SOME_FAILED : status;
    }
    end_by_stop_signal();
    return status;
}
