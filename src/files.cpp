#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int64_t file_size(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool exists_as_non_regular(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool same_file(const char *a, const char *b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const char *split_folder(const char *path, char (&folder)[PATH_MAX]) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::snprintf(folder, sizeof folder, ".");
        return path;
    }
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path + 1), path);
    return slash + 1;
}

namespace {

// The kernel's protected-symlinks rule, whatever its sysctl says: a link in
// a sticky, world-writable folder is followed only by its owner or when the
// folder's owner owns it.
bool link_trusted(const char *link_path) {
    char folder[PATH_MAX];
    split_folder(link_path, folder);
    struct stat link {};
    struct stat dir {};
    if (lstat(link_path, &link) != 0 || stat(folder, &dir) != 0) return true;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

} // namespace

bool link_target(const char *path, char (&target)[PATH_MAX], bool *untrusted_link) {
    constexpr int MAX_LINKS = 40; // the kernel's own limit on a path's links
    if (std::snprintf(target, sizeof target, "%s", path) >= static_cast<int>(sizeof target)) return false;
    for (int hop = 0; hop < MAX_LINKS; ++hop) {
        char link[PATH_MAX];
        const ssize_t n = readlink(target, link, sizeof link - 1);
        // Not a link, or nothing there: the chain ends here.
        if (n < 0) return errno == EINVAL || errno == ENOENT;
        link[n] = '\0';
        if (untrusted_link && !link_trusted(target)) *untrusted_link = true;
        // A relative link is read from the folder that holds it.
        char folder[PATH_MAX];
        split_folder(target, folder);
        const int written = link[0] == '/' ? std::snprintf(target, sizeof target, "%s", link)
                                           : std::snprintf(target, sizeof target, "%s%s", folder, link);
        if (written >= static_cast<int>(sizeof target)) return false;
    }
    return false;
}

namespace {

// Writes realpath(folder of the link target of path) + "/" + file name into
// out; false when the folder cannot be resolved.
bool canonical_target(const char *link_path, char (&out)[PATH_MAX * 2]) {
    char path[PATH_MAX];
    if (!link_target(link_path, path)) return false;
    char folder[PATH_MAX];
    const char *name = split_folder(path, folder);
    char resolved[PATH_MAX];
    if (!realpath(folder, resolved)) return false;
    const int n = std::snprintf(out, sizeof out, "%s/%s", resolved, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

} // namespace

bool same_output_target(const char *a, const char *b) {
    if (same_file(a, b)) return true;
    char ca[PATH_MAX * 2];
    char cb[PATH_MAX * 2];
    if (canonical_target(a, ca) && canonical_target(b, cb)) return std::strcmp(ca, cb) == 0;
    return std::strcmp(a, b) == 0;
}
