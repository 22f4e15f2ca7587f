// Replacing inputs in place; see cli_in_place.h.
#include "cli_in_place.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <hushreel.h>

#include "cli_advice.h"
#include "cli_containers.h"
#include "cli_display.h"
#include "cli_inputs.h"
#include "cli_report.h"
#include "cli_text.h"

const char CHANGED_INPUT[] = "changed while being stripped: left as it is";

namespace {

constexpr char COPY_MARK[] = ".hushreel-XXXXXX";
// The extended attributes that the copy takes from the original, as cp -a
// and mv keep them: the user's own, and the access ACL.
constexpr char USER_ATTRIBUTES[] = "user.";
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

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

bool is_kept_attribute(const char *name) {
    return std::strncmp(name, USER_ATTRIBUTES, sizeof USER_ATTRIBUTES - 1) == 0 || std::strcmp(name, ACCESS_ACL) == 0;
}

// Copies the original's kept extended attributes to the copy. A file system
// without them has none to copy.
std::string copy_extended_attributes(const std::string &original, int copy_fd) {
    const ssize_t listed = llistxattr(original.c_str(), nullptr, 0);
    if (listed < 0) return errno == ENOTSUP ? std::string() : reason_of("list extended attributes", errno);
    std::vector<char> names(static_cast<size_t>(listed) + 1);
    const ssize_t length = llistxattr(original.c_str(), names.data(), names.size());
    if (length < 0) return reason_of("list extended attributes", errno);
    for (const char *name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        if (!is_kept_attribute(name)) continue;
        const ssize_t size = lgetxattr(original.c_str(), name, nullptr, 0);
        std::vector<char> value(size > 0 ? static_cast<size_t>(size) : 1);
        const ssize_t got = size < 0 ? size : lgetxattr(original.c_str(), name, value.data(), value.size());
        if (got < 0) return reason_of((std::string("read extended attribute ") + name).c_str(), errno);
        if (fsetxattr(copy_fd, name, value.data(), static_cast<size_t>(got), 0) != 0)
            return reason_of((std::string("copy extended attribute ") + name).c_str(), errno);
    }
    return {};
}

// Gives the copy the original's mode and, unless keep_times is false, times,
// and flushes them with it.
std::string take_mode_and_times(int fd, const struct stat &original, bool keep_times) {
    const timespec times[2] = {original.st_atim, original.st_mtim};
    if (fchmod(fd, original.st_mode & 07777) != 0) return reason_of("chmod", errno);
    if (keep_times && futimens(fd, times) != 0) return reason_of("set times", errno);
    if (fsync(fd) != 0) return reason_of("fsync", errno);
    return {};
}

// Gives the copy the original's owner, extended attributes, mode and,
// unless --no-preserve-times, times. An owner that the process may not set
// is left as it is. The mode comes after chown, which may clear the
// set-user-ID and set-group-ID bits, and after the ACL, whose mask the
// mode's group bits then set again.
std::string take_attributes(const std::string &copy, const std::string &original_path, const struct stat &original,
                            bool keep_times) {
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reason_of("open the copy", errno);
    std::string failure;
    if (fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM) failure = reason_of("chown", errno);
    if (failure.empty()) failure = copy_extended_attributes(original_path, fd);
    if (failure.empty()) failure = take_mode_and_times(fd, original, keep_times);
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
// Returns the failure, empty when the copy is in place; *swapped says
// whether the copy's name then holds the original. On failure the copy's
// name holds the copy, unless *kept is set: the original could not be
// swapped back, and both files stay.
std::string swap_in_copy(const task &t, bool *kept, bool *swapped) {
    if (!swap_names(t.out_path, t.replaced_path)) {
        if (errno != EINVAL && errno != ENOSYS) return reason_of("replace the input", errno);
        if (rename(t.out_path.c_str(), t.replaced_path.c_str()) != 0) return reason_of("rename over the input", errno);
        return {};
    }
    *swapped = true;
    struct stat came_out {};
    const bool looked = lstat(t.out_path.c_str(), &came_out) == 0;
    const int look_error = errno;
    if (looked && same_file(identity_of(came_out), t.original, true)) return {};
    if (!swap_names(t.out_path, t.replaced_path)) {
        *kept = true;
        const std::string where = "changed while being stripped, and is now " + t.out_path;
        return reason_of(where.c_str(), errno);
    }
    return looked ? CHANGED_INPUT : unexamined(look_error) + ": left as it is";
}

// Removes the original from the copy's name, where the swap put it; a
// removal that fails is tried once more. Returns the failure, which says
// where the original still is.
std::string remove_original(const task &t) {
    if (unlink(t.out_path.c_str()) == 0 || unlink(t.out_path.c_str()) == 0) return {};
    const std::string where = "replaced, but the original could not be removed and is still at " + t.out_path;
    return reason_of(where.c_str(), errno);
}

// The copy's name beside target, ".STEM.hushreel-XXXXXX" and ext, with the
// stem shortened (where a character begins) so that the name fits in
// NAME_MAX.
std::string copy_template(const std::string &target, const std::string &ext) {
    const std::string name = file_name_of(target.c_str());
    std::string stem = name.substr(0, name.size() - extension_length(target));
    const size_t marks = 1 + std::strlen(COPY_MARK) + ext.size();
    const size_t room = marks < NAME_MAX ? NAME_MAX - marks : 0;
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    std::string folder = folder_of(target);
    if (folder.back() != '/') folder += '/';
    return folder + "." + stem + COPY_MARK + ext;
}

} // namespace

void plan_in_place(task &t) {
    char resolved[PATH_MAX];
    if (realpath(t.in_path, resolved)) {
        t.replaced_path = resolved;
    } else {
        // A missing input fails as any input does; one that cannot be
        // looked at might be a link, whose target is unknown.
        if (!names_no_file(errno)) t.unreadable = unexamined(errno);
        t.replaced_path = t.in_path;
    }
    t.out_path = copy_template(t.replaced_path, file_extension_of(t.replaced_path.c_str()));
}

outcome plan_replacement(task &t, bool allow_loss, std::string *why) {
    // The library picks the copy's muxer by its name: the name gets the
    // extension of the input's own container, which the swap leaves on
    // the file.
    char demuxer[256] = "";
    if (json_string(quiet_probe(t.in_path), "format", demuxer, sizeof demuxer)) {
        const std::string ext = own_container_extension(t.replaced_path.c_str(), demuxer);
        if (ext.empty()) {
            *why = "no file name extension makes FFmpeg write its container (" + std::string(demuxer) +
                   ") again: cannot be replaced in place; use -o";
            return outcome::refused;
        }
        t.out_path = copy_template(t.replaced_path, ext);
    }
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
    if (stat(t.replaced_path.c_str(), &original) != 0)
        failure = names_no_file(errno) ? CHANGED_INPUT : unexamined(errno) + ": left as it is";
    else if (!same_file(identity_of(original), t.original, false))
        failure = CHANGED_INPUT;
    if (failure.empty()) failure = take_attributes(t.out_path, t.replaced_path, original, t.keep_times);
    bool kept = false;
    bool swapped = false;
    if (failure.empty()) failure = swap_in_copy(t, &kept, &swapped);
    if (!failure.empty()) {
        if (!kept) (void)unlink(t.out_path.c_str());
        return failure;
    }
    if (swapped) failure = remove_original(t);
    if (!failure.empty()) return failure;
    // The input is replaced by then: a folder that cannot be flushed is told,
    // not a failure.
    const std::string unflushed = flush_folder(t.replaced_path);
    if (!unflushed.empty()) note(t.in_path, unflushed.c_str());
    return {};
}
