// Replacing inputs in place; see cli_in_place.h.
#include "cli_in_place.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hushreel.h>

#include "cli_advice.h"
#include "cli_containers.h"
#include "cli_display.h"
#include "cli_report.h"
#include "cli_text.h"

const char CHANGED_INPUT[] = "changed while being stripped: left as it is";

namespace {

constexpr char COPY_MARK[] = ".hushreel-XXXXXX";

std::string reason_of(const char *step, int error) {
    return std::string(step) + ": " + system_reason(error);
}

// The length of the extension, dot included, that the copy's name keeps.
size_t extension_length(const std::string &path) {
    return std::strlen(file_extension_of(path.c_str()));
}

file_identity identity_of(const struct stat &info) {
    file_identity id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    id.modified = info.st_mtim;
    id.changed = info.st_ctim;
    return id;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file, not written into since. A rename sets the change time of
// the file it moves: a file that a swap has moved is judged without it.
bool same_file(const file_identity &a, const file_identity &b, bool moved) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           (moved || same_time(a.changed, b.changed));
}

// Gives the copy the original's owner, mode and, unless --no-preserve-times,
// times, and flushes them with it. An owner that the process may not set is
// left as it is.
std::string take_attributes(const std::string &copy, const struct stat &original, bool keep_times) {
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reason_of("open the copy", errno);
    std::string failure;
    const timespec times[2] = {original.st_atim, original.st_mtim};
    if (fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM) failure = reason_of("chown", errno);
    // After chown, which may clear the set-user-ID and set-group-ID bits.
    else if (fchmod(fd, original.st_mode & 07777) != 0)
        failure = reason_of("chmod", errno);
    else if (keep_times && futimens(fd, times) != 0)
        failure = reason_of("set times", errno);
    else if (fsync(fd) != 0)
        failure = reason_of("fsync", errno);
    (void)close(fd);
    return failure;
}

std::string flush_folder(const std::string &path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return reason_of("open folder", errno);
    const int flushed = fsync(fd);
    const int error = errno;
    (void)close(fd);
    return flushed == 0 ? std::string() : reason_of("fsync folder", error);
}

bool swap_names(const std::string &a, const std::string &b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Swaps the copy in for the original, which then sits at the copy's name,
// and checks that it is the recorded file; an original saved over meanwhile
// is swapped back. Where the file system cannot swap (EINVAL), the check
// made just before stands, and the copy is renamed over the original.
// Returns the failure, empty when the copy is in place. On failure the
// copy's name holds the copy, unless *kept is set: the original could not be
// swapped back, and both files stay.
std::string swap_in_copy(const task &t, bool *kept) {
    if (!swap_names(t.out_path, t.replaced_path)) {
        if (errno != EINVAL && errno != ENOSYS) return reason_of("replace the input", errno);
        if (rename(t.out_path.c_str(), t.replaced_path.c_str()) != 0) return reason_of("rename over the input", errno);
        return {};
    }
    struct stat came_out {};
    if (lstat(t.out_path.c_str(), &came_out) == 0 && same_file(identity_of(came_out), t.original, true)) {
        if (unlink(t.out_path.c_str()) != 0) note(t.in_path, reason_of("cannot remove the old file", errno).c_str());
        return {};
    }
    if (!swap_names(t.out_path, t.replaced_path)) {
        *kept = true;
        const std::string where = "changed while being stripped, and is now " + t.out_path;
        return reason_of(where.c_str(), errno);
    }
    return CHANGED_INPUT;
}

} // namespace

void plan_in_place(task &t) {
    char resolved[PATH_MAX];
    t.replaced_path = realpath(t.in_path, resolved) ? resolved : t.in_path;
    const std::string &target = t.replaced_path;
    const std::string name = file_name_of(target.c_str());
    const size_t ext = extension_length(target);
    std::string folder = folder_of(target);
    if (folder.back() != '/') folder += '/';
    t.out_path = folder + "." + name.substr(0, name.size() - ext) + COPY_MARK + name.substr(name.size() - ext);
}

outcome plan_replacement(task &t, bool allow_loss, std::string *why) {
    const char *plan = quiet_plan(t.in_path, t.out_path.c_str(), t.start_options);
    int64_t code = 0;
    if (json_int(plan, "code", &code) && code == HUSHREEL_ERR_NO_AUDIO) {
        *why = NO_AUDIO_KEPT;
        return outcome::no_audio;
    }
    // Other refusals and failures the run meets and tells as it would.
    std::vector<int> lost;
    const char *dropped = json_member(plan, "dropped_streams");
    for (size_t i = 0; const char *entry = json_element(dropped, i); ++i)
        lost.push_back(std::atoi(entry));
    if (lost.empty() || allow_loss) return outcome::waiting;
    // Read before the plan's text is gone, by the first plan of another
    // container.
    const std::vector<stream_brief> streams = named_streams(t.in_path, plan);
    std::string said;
    for (const int index : lost) {
        if (!said.empty()) said += "; ";
        said += describe_unstorable_in_place(streams, index, t.in_path, container_keeping(t, index));
    }
    *why = said;
    return outcome::refused;
}

std::string prepare_copy(task &t) {
    struct stat original {};
    if (stat(t.replaced_path.c_str(), &original) != 0) return system_reason(errno);
    t.original = identity_of(original);
    const int fd = mkostemps(t.out_path.data(), static_cast<int>(extension_length(t.out_path)), O_CLOEXEC);
    if (fd < 0) return reason_of("cannot create the copy in the input's folder", errno);
    (void)close(fd);
    (void)unlink(t.out_path.c_str());
    return {};
}

std::string replace_input(task &t) {
    struct stat original {};
    std::string failure;
    if (stat(t.replaced_path.c_str(), &original) != 0 || !same_file(identity_of(original), t.original, false))
        failure = CHANGED_INPUT;
    if (failure.empty()) failure = take_attributes(t.out_path, original, t.keep_times);
    bool kept = false;
    if (failure.empty()) failure = swap_in_copy(t, &kept);
    if (!failure.empty()) {
        if (!kept) (void)unlink(t.out_path.c_str());
        return failure;
    }
    // The input is replaced by then: a folder that cannot be flushed is told,
    // not a failure.
    const std::string unflushed = flush_folder(t.replaced_path);
    if (!unflushed.empty()) note(t.in_path, unflushed.c_str());
    return {};
}
