#include "files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int64_t file_size(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return 0;
    (void)std::fseek(f, 0, SEEK_END);
    const int64_t size = std::ftell(f);
    (void)std::fclose(f);
    return size;
}

bool path_exists(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool same_file(const char *a, const char *b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Writes realpath(folder of path) + "/" + file name into out; false when the
// folder cannot be resolved.
bool canonical_target(const char *path, char (&out)[PATH_MAX * 2]) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    char folder[PATH_MAX];
    if (!slash) {
        std::snprintf(folder, sizeof folder, ".");
    } else if (slash == path) {
        std::snprintf(folder, sizeof folder, "/");
    } else {
        const auto len = static_cast<int>(slash - path);
        if (len >= PATH_MAX) return false;
        std::snprintf(folder, sizeof folder, "%.*s", len, path);
    }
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
