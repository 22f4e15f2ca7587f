// Replacing inputs in place; see cli_in_place.h.
#include "cli_in_place.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_display.h"
#include "cli_text.h"

namespace {

constexpr char COPY_MARK[] = ".hushreel-XXXXXX";

std::string reason_of(const char *step, int error) {
    return std::string(step) + ": " + system_reason(error);
}

// The length of the extension, dot included, that the copy's name keeps.
size_t extension_length(const std::string &path) {
    return std::strlen(file_extension_of(path.c_str()));
}

// Gives the copy the original's owner, mode and times, and flushes them
// with it. An owner that the process may not set is left as it is.
std::string take_attributes(int fd, const struct stat &original) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM) return reason_of("chown", errno);
    // After chown, which may clear the set-user-ID and set-group-ID bits.
    if (fchmod(fd, original.st_mode & 07777) != 0) return reason_of("chmod", errno);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    if (futimens(fd, times) != 0) return reason_of("set times", errno);
    if (fsync(fd) != 0) return reason_of("fsync", errno);
    return {};
}

std::string flush_folder(const std::string &path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return reason_of("open folder", errno);
    const int flushed = fsync(fd);
    const int error = errno;
    (void)close(fd);
    return flushed == 0 ? std::string() : reason_of("fsync folder", error);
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

std::string choose_copy_name(task &t) {
    const int fd = mkostemps(t.out_path.data(), static_cast<int>(extension_length(t.out_path)), O_CLOEXEC);
    if (fd < 0) return reason_of("cannot create the copy in the input's folder", errno);
    (void)close(fd);
    (void)unlink(t.out_path.c_str());
    return {};
}

std::string replace_input(task &t) {
    struct stat original {};
    std::string failure;
    const int fd = open(t.out_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stat(t.replaced_path.c_str(), &original) != 0)
        failure = reason_of("the input changed", errno);
    else if (fd < 0)
        failure = reason_of("open the copy", errno);
    else
        failure = take_attributes(fd, original);
    if (fd >= 0) (void)close(fd);
    if (failure.empty() && rename(t.out_path.c_str(), t.replaced_path.c_str()) != 0)
        failure = reason_of("rename over the input", errno);
    if (!failure.empty()) {
        (void)unlink(t.out_path.c_str());
        return failure;
    }
    // The input is replaced by then: a folder that cannot be flushed is told,
    // not a failure.
    const std::string unflushed = flush_folder(t.replaced_path);
    if (!unflushed.empty()) note(t.in_path, unflushed.c_str());
    return {};
}
