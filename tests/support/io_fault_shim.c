/* Preloaded into a test program, makes the file system fail on demand:
 * - HUSHREEL_TEST_EIO_PATH and HUSHREEL_TEST_EIO_AFTER: read(2) and pread(2)
 *   on that file
 *   fails with EIO once that many bytes have been read through one open of
 *   it. Bytes are counted per descriptor and the count starts again when the
 *   descriptor is closed, so an earlier open that read less (the start's
 *   look at the input) does not trip it.
 * - HUSHREEL_TEST_NO_TMPFILE: openat(2) with O_TMPFILE fails with
 *   EOPNOTSUPP, as on a file system without unnamed files.
 * - HUSHREEL_TEST_HOLD_GATE: read(2) and pread(2) on any thread but the
 *   main one wait while that file exists, so a job's worker is held before its first
 *   read until the test removes the file, while the start's own reads (on
 *   the main thread) go ahead. With HUSHREEL_TEST_HOLD_AFTER, the wait
 *   begins once those threads have read that many bytes.
 * - HUSHREEL_TEST_FSYNC_FAIL: fsync(2) fails with EIO on a regular file
 *   ("file") or on a folder ("folder").
 * - HUSHREEL_TEST_NO_EXCHANGE: renameat2(2) with RENAME_EXCHANGE fails with
 *   EINVAL, as on a file system that cannot swap two names.
 * - HUSHREEL_TEST_CORRUPT_AT: a file still open for writing that is opened
 *   again for reading through /proc/self/fd/N (a job reading its copy back)
 *   first gets the byte at that offset inverted, as storage that damaged
 *   the copy between its writing and its reading would.
 * - HUSHREEL_TEST_READ_BACK_EIO: pread(2) on a descriptor open for both
 *   reading and writing (a job's output, which a muxer reads back) fails
 *   with EIO; inputs, open for reading only, read as ever. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

static long long g_read_off_main; /* by threads other than the main one */

/* Waits while the gate file exists, on threads other than the main one. */
static void wait_at_gate(void) {
    const char *gate = getenv("HUSHREEL_TEST_HOLD_GATE");
    const char *after = getenv("HUSHREEL_TEST_HOLD_AFTER");
    struct stat st;
    if (!gate || syscall(SYS_gettid) == getpid()) return;
    if (after && __atomic_load_n(&g_read_off_main, __ATOMIC_RELAXED) < atoll(after)) return;
    while (stat(gate, &st) == 0)
        usleep(1000);
}

typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);

/* A read of count bytes from fd, by real_read or, with real_pread, at offset. */
static ssize_t fault_read(ssize_t (*real_read)(int, void *, size_t), pread_fn real_pread, int fd, void *buf,
                          size_t count, off_t offset) {
    const char *after = getenv("HUSHREEL_TEST_EIO_AFTER");
    long long limit;
    ssize_t n;
    wait_at_gate();
    if (!after || !watched(fd)) {
        n = real_pread ? real_pread(fd, buf, count, offset) : real_read(fd, buf, count);
        if (n > 0 && syscall(SYS_gettid) != getpid()) __atomic_fetch_add(&g_read_off_main, n, __ATOMIC_RELAXED);
        return n;
    }
    limit = atoll(after);
    if (g_read[fd] >= limit) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > limit - g_read[fd]) count = (size_t)(limit - g_read[fd]);
    n = real_pread ? real_pread(fd, buf, count, offset) : real_read(fd, buf, count);
    if (n > 0) g_read[fd] += n;
    return n;
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read) real_read = (ssize_t(*)(int, void *, size_t))next_symbol("read");
    return fault_read(real_read, NULL, fd, buf, count, 0);
}

int close(int fd) {
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next_symbol("close");
    if (fd >= 0 && fd < MAX_FDS) g_read[fd] = 0;
    return real_close(fd);
}

typedef int (*openat_fn)(int, const char *, int, ...);

static int fault_openat(openat_fn real_openat, int dirfd, const char *path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("HUSHREEL_TEST_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int openat(int dirfd, const char *path, int flags, ...) {
    static openat_fn real_openat;
    va_list args;
    mode_t mode;
    if (!real_openat) real_openat = (openat_fn)next_symbol("openat");
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    return fault_openat(real_openat, dirfd, path, flags, mode);
}

/* What a caller built with 64-bit file offsets calls. */
int openat64(int dirfd, const char *path, int flags, ...) {
    static openat_fn real_openat64;
    va_list args;
    mode_t mode;
    if (!real_openat64) real_openat64 = (openat_fn)next_symbol("openat64");
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    return fault_openat(real_openat64, dirfd, path, flags, mode);
}

int fsync(int fd) {
    static int (*real_fsync)(int);
    const char *what = getenv("HUSHREEL_TEST_FSYNC_FAIL");
    struct stat st;
    if (!real_fsync) real_fsync = (int (*)(int))next_symbol("fsync");
    if (what && fstat(fd, &st) == 0 &&
        ((S_ISREG(st.st_mode) && strcmp(what, "file") == 0) || (S_ISDIR(st.st_mode) && strcmp(what, "folder") == 0))) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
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

/* Inverts the byte at HUSHREEL_TEST_CORRUPT_AT of the file that path opens
 * again, when that is a file open here for writing and path opens it for
 * reading. */
static void corrupt_before_read_back(const char *path, int flags) {
    const char *at = getenv("HUSHREEL_TEST_CORRUPT_AT");
    const char *prefix = "/proc/self/fd/";
    unsigned char byte;
    int fd_flags;
    int fd;
    if (!at || (flags & O_ACCMODE) != O_RDONLY || strncmp(path, prefix, strlen(prefix)) != 0) return;
    fd_flags = fcntl(atoi(path + strlen(prefix)), F_GETFL);
    if (fd_flags < 0 || (fd_flags & O_ACCMODE) == O_RDONLY) return;
    fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (pread(fd, &byte, 1, atoll(at)) == 1) {
        byte = (unsigned char)~byte;
        (void)pwrite(fd, &byte, 1, atoll(at));
    }
    (void)syscall(SYS_close, fd);
}

typedef int (*open_fn)(const char *, int, ...);

static int damaging_open(open_fn *real, const char *name, const char *path, int flags, mode_t mode) {
    if (!*real) *real = (open_fn)next_symbol(name);
    corrupt_before_read_back(path, flags);
    return (*real)(path, flags, mode);
}

/* libavformat's file protocol opens with open(2). */
int open(const char *path, int flags, ...) {
    static open_fn real_open;
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    return damaging_open(&real_open, "open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static open_fn real_open64;
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    return damaging_open(&real_open64, "open64", path, flags, mode);
}

static ssize_t fault_pread(pread_fn real_pread, int fd, void *buf, size_t count, off_t offset) {
    if (getenv("HUSHREEL_TEST_READ_BACK_EIO") && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        errno = EIO;
        return -1;
    }
    return fault_read(NULL, real_pread, fd, buf, count, offset);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    static pread_fn real_pread;
    if (!real_pread) real_pread = (pread_fn)next_symbol("pread");
    return fault_pread(real_pread, fd, buf, count, offset);
}

/* What a caller built with 64-bit file offsets calls. */
ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static pread_fn real_pread64;
    if (!real_pread64) real_pread64 = (pread_fn)next_symbol("pread64");
    return fault_pread(real_pread64, fd, buf, count, offset);
}
