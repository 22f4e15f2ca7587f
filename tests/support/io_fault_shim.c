/* Preloaded into a test program, makes the file system fail on demand:
 * - HUSHREEL_TEST_EIO_PATH and HUSHREEL_TEST_EIO_AFTER: read(2) on that file
 *   fails with EIO once that many bytes have been read through one open of
 *   it. Bytes are counted per descriptor and the count starts again when the
 *   descriptor is closed, so an earlier open that read less (the start's
 *   look at the input) does not trip it.
 * - HUSHREEL_TEST_NO_TMPFILE: openat(2) with O_TMPFILE fails with
 *   EOPNOTSUPP, as on a file system without unnamed files.
 * - HUSHREEL_TEST_NO_EXCHANGE: renameat2(2) with RENAME_EXCHANGE fails with
 *   EINVAL, as on a file system that cannot swap two names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 1024

static long long g_read[MAX_FDS];

static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

/* True when fd is open on the file whose reads fail. */
static int watched(int fd) {
    const char *path = getenv("HUSHREEL_TEST_EIO_PATH");
    struct stat by_path;
    struct stat by_fd;
    if (!path || fd < 0 || fd >= MAX_FDS) return 0;
    if (stat(path, &by_path) != 0 || fstat(fd, &by_fd) != 0) return 0;
    return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real_read)(int, void *, size_t);
    const char *after = getenv("HUSHREEL_TEST_EIO_AFTER");
    long long limit;
    ssize_t n;
    if (!real_read) real_read = (ssize_t(*)(int, void *, size_t))next_symbol("read");
    if (!after || !watched(fd)) return real_read(fd, buf, count);
    limit = atoll(after);
    if (g_read[fd] >= limit) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > limit - g_read[fd]) count = (size_t)(limit - g_read[fd]);
    n = real_read(fd, buf, count);
    if (n > 0) g_read[fd] += n;
    return n;
}

int close(int fd) {
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next_symbol("close");
    if (fd >= 0 && fd < MAX_FDS) g_read[fd] = 0;
    return real_close(fd);
}

int openat(int dirfd, const char *path, int flags, ...) {
    static int (*real_openat)(int, const char *, int, ...);
    mode_t mode = 0;
    if (!real_openat) real_openat = (int (*)(int, const char *, int, ...))next_symbol("openat");
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("HUSHREEL_TEST_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

int renameat2(int old_dirfd, const char *old_path, int new_dirfd, const char *new_path, unsigned int flags) {
    static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);
    if (!real_renameat2)
        real_renameat2 = (int (*)(int, const char *, int, const char *, unsigned int))next_symbol("renameat2");
    if ((flags & RENAME_EXCHANGE) && getenv("HUSHREEL_TEST_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    return real_renameat2(old_dirfd, old_path, new_dirfd, new_path, flags);
}
