#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace {

constexpr int MAX_LINKS = 40; // the kernel's own limit on a path's links

// Splits text (a path or a link's target) at its last '/' into the folder
// (up to and with that '/'; "." without one) and the name after it ("." when
// none follows). False when either does not fit.
bool split_path(const char *text, char (&folder)[PATH_MAX], char (&name)[NAME_MAX + 1]) {
    const char *slash = std::strrchr(text, '/');
    const int folder_length = slash ? static_cast<int>(slash - text + 1) : 0;
    const int f = slash ? std::snprintf(folder, sizeof folder, "%.*s", folder_length, text)
                        : std::snprintf(folder, sizeof folder, ".");
    const char *last = slash ? slash + 1 : text;
    const int n = std::snprintf(name, sizeof name, "%s", last[0] ? last : ".");
    return f > 0 && f < static_cast<int>(sizeof folder) && n > 0 && n < static_cast<int>(sizeof name);
}

// The kernel's protected-symlinks rule, whatever its sysctl says: a link in
// a sticky, world-writable folder is followed only by its owner or when the
// folder's owner owns it. A link or folder that cannot be looked at is not
// trusted.
bool link_trusted(int folder_fd, const char *name) {
    struct stat link {};
    struct stat dir {};
    if (fstatat(folder_fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || fstat(folder_fd, &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

int open_folder(int at, const char *folder) {
    return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Moves p one link on: from the link named p->name in p->folder_fd to its
// target. Returns 1 when it moved, 0 when p->name is no link (or nothing),
// or a negative AVERROR.
int follow_link(output_place *p) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(p->folder_fd, p->name, target, sizeof target - 1);
    if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : AVERROR(errno);
    target[n] = '\0';
    if (!link_trusted(p->folder_fd, p->name)) p->untrusted_link = true;
    char folder[PATH_MAX];
    if (!split_path(target, folder, p->name)) return AVERROR(ENAMETOOLONG);
    // A relative link is read from the folder that holds it.
    const int next = open_folder(target[0] == '/' ? AT_FDCWD : p->folder_fd, folder);
    if (next < 0) {
        p->folder_error = AVERROR(errno);
        return p->folder_error;
    }
    (void)close(p->folder_fd);
    p->folder_fd = next;
    return 1;
}

} // namespace

void output_place_init(output_place *p) {
    p->folder_fd = -1;
    p->folder_error = 0;
    p->link_error = 0;
    p->untrusted_link = false;
    p->name[0] = '\0';
}

void resolve_output_place(output_place *p, const char *path) {
    char folder[PATH_MAX];
    if (!split_path(path, folder, p->name)) {
        p->folder_error = AVERROR(ENAMETOOLONG);
        return;
    }
    p->folder_fd = open_folder(AT_FDCWD, folder);
    if (p->folder_fd < 0) {
        p->folder_error = AVERROR(errno);
        return;
    }
    for (int hop = 0; hop < MAX_LINKS; ++hop) {
        const int ret = follow_link(p);
        if (ret == 0) return;
        if (ret < 0) {
            // A target's folder that cannot be opened fails the job as a
            // missing output folder does; the folder held is no longer it.
            if (p->folder_error == 0) p->link_error = ret;
            output_place_release(p);
            return;
        }
    }
    p->link_error = AVERROR(ELOOP);
    output_place_release(p);
}

bool same_place(const output_place *a, const output_place *b) {
    struct stat fa {};
    struct stat fb {};
    if (a->folder_fd < 0 || b->folder_fd < 0 || fstat(a->folder_fd, &fa) != 0 || fstat(b->folder_fd, &fb) != 0)
        return false;
    return fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino && std::strcmp(a->name, b->name) == 0;
}

void output_place_release(output_place *p) {
    if (p->folder_fd >= 0) (void)close(p->folder_fd);
    p->folder_fd = -1;
}
