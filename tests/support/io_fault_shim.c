/* Preloaded into a test program, makes the file system fail on demand:
 * - HUSHREEL_TEST_EIO_PATH and HUSHREEL_TEST_EIO_AFTER: read(2) on that file
 *   fails with EIO once that many bytes have been read through one open of
 *   it. Bytes are counted per descriptor and the count starts again when the
 *   descriptor is closed, so an earlier open that read less (the start's
 *   look at the input) does not trip it.
 * - HUSHREEL_TEST_NO_TMPFILE: openat(2) with O_TMPFILE fails with
 *   EOPNOTSUPP, as on a file system without unnamed files.
 * - HUSHREEL_TEST_HOLD_GATE: read(2) on any thread but the main one waits
 *   while that file exists, so a job's worker is held before its first
 *   read until the test removes the file, while the start's own reads (on
 *   the main thread) go ahead. With HUSHREEL_TEST_HOLD_AFTER, the wait
 *   begins once those threads have read that many bytes.
 * - HUSHREEL_TEST_FSYNC_FAIL: fsync(2) fails with EIO on a regular file
 *   ("file") or on a folder ("folder").
 * - HUSHREEL_TEST_NO_EXCHANGE: renameat2(2) with RENAME_EXCHANGE fails with
 *   EINVAL, as on a file system that cannot swap two names.
 * - HUSHREEL_TEST_READ_BACK_EIO: pread(2) on a descriptor open for both
 *   reading and writing (a job's output, which a muxer reads back) fails
 *   with EIO; inputs, open for reading only, read as ever.
 * - HUSHREEL_TEST_FAIL_CALL: one call of that function fails, once. The
 *   functions: every one defined below that takes a descriptor or a path
 *   (read and the opens count too). HUSHREEL_TEST_FAIL_NTH (default 1) says
 *   which call fails, counted over the whole process; HUSHREEL_TEST_FAIL_ERRNO
 *   its errno, a number or one of the names in errno_named (default EIO).
 *   Only the calls that pass every filter set are counted:
 *   HUSHREEL_TEST_FAIL_WRITTEN, on a descriptor open for writing;
 *   HUSHREEL_TEST_FAIL_NAME, on a path whose last part is that name;
 *   HUSHREEL_TEST_FAIL_OFF_MAIN, on a thread other than the main one (a
 *   job's worker). */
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

/* The errno of a name given in HUSHREEL_TEST_FAIL_ERRNO, else its number. */
static int errno_named(const char *text) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE},  {"EACCES", EACCES}, {"EXDEV", EXDEV},
                 {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EROFS", EROFS},    {"EINTR", EINTR},   {"ENOMEM", ENOMEM},
                 {"EBADF", EBADF}, {"EDQUOT", EDQUOT}, {"ENOTDIR", ENOTDIR}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(text, names[i].name) == 0) return names[i].value;
    return atoi(text) > 0 ? atoi(text) : EIO;
}

static int on_main_thread(void) {
    return syscall(SYS_gettid) == getpid();
}

static int last_part_is(const char *path, const char *name) {
    const char *slash = path ? strrchr(path, '/') : NULL;
    return path && strcmp(slash ? slash + 1 : path, name) == 0;
}

static long g_calls; /* counted calls of HUSHREEL_TEST_FAIL_CALL */

/* Whether this call of the function named call, on fd (or -1) or path (or
 * null), is the one that fails: then sets errno and returns 1. */
static int fails(const char *call, int fd, const char *path) {
    const char *wanted = getenv("HUSHREEL_TEST_FAIL_CALL");
    const char *nth = getenv("HUSHREEL_TEST_FAIL_NTH");
    const char *error = getenv("HUSHREEL_TEST_FAIL_ERRNO");
    const char *name = getenv("HUSHREEL_TEST_FAIL_NAME");
    int flags;
    if (!wanted || strcmp(wanted, call) != 0) return 0;
    if (getenv("HUSHREEL_TEST_FAIL_OFF_MAIN") && on_main_thread()) return 0;
    if (name && !last_part_is(path, name)) return 0;
    if (getenv("HUSHREEL_TEST_FAIL_WRITTEN")) {
        flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return 0;
    }
    if (__atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED) != (nth ? atol(nth) : 1)) return 0;
    errno = error ? errno_named(error) : EIO;
    return 1;
}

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

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real_read)(int, void *, size_t);
    const char *after = getenv("HUSHREEL_TEST_EIO_AFTER");
    long long limit;
    ssize_t n;
    if (!real_read) real_read = (ssize_t(*)(int, void *, size_t))next_symbol("read");
    wait_at_gate();
    if (fails("read", fd, NULL)) return -1;
    if (!after || !watched(fd)) {
        n = real_read(fd, buf, count);
        if (n > 0 && syscall(SYS_gettid) != getpid()) __atomic_fetch_add(&g_read_off_main, n, __ATOMIC_RELAXED);
        return n;
    }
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
    int error;
    if (!real_close) real_close = (int (*)(int))next_symbol("close");
    if (fd >= 0 && fd < MAX_FDS) g_read[fd] = 0;
    /* A close that fails still releases the descriptor, as Linux's does. */
    error = fails("close", fd, NULL) ? errno : 0;
    if (real_close(fd) != 0) return -1;
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

typedef int (*openat_fn)(int, const char *, int, ...);

static int fault_openat(openat_fn real_openat, int dirfd, const char *path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("HUSHREEL_TEST_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (fails("openat", -1, path)) return -1;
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
    if (fails("fsync", fd, NULL)) return -1;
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
    if (fails("renameat2", -1, new_path)) return -1;
    return real_renameat2(old_dirfd, old_path, new_dirfd, new_path, flags);
}

/* The calls that only fail on demand, each under its own name and, where
 * the 64-bit name is a symbol of its own, under that one too. */
#define NEXT(name)                                                                                                     \
    static __typeof__(&name) real_##name;                                                                              \
    if (!real_##name) real_##name = (__typeof__(&name))next_symbol(#name)

ssize_t write(int fd, const void *buf, size_t count) {
    NEXT(write);
    return fails("write", fd, NULL) ? -1 : real_write(fd, buf, count);
}

off_t lseek(int fd, off_t offset, int whence) {
    NEXT(lseek);
    return fails("lseek", fd, NULL) ? -1 : real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    NEXT(lseek64);
    return fails("lseek", fd, NULL) ? -1 : real_lseek64(fd, offset, whence);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    NEXT(fstatat);
    return fails("fstatat", -1, path) ? -1 : real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    NEXT(fstatat64);
    return fails("fstatat", -1, path) ? -1 : real_fstatat64(dirfd, path, st, flags);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size) {
    NEXT(readlinkat);
    return fails("readlinkat", -1, path) ? -1 : real_readlinkat(dirfd, path, buf, size);
}

int faccessat(int dirfd, const char *path, int mode, int flags) {
    NEXT(faccessat);
    return fails("faccessat", -1, path) ? -1 : real_faccessat(dirfd, path, mode, flags);
}

int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    return fails("fchmod", fd, NULL) ? -1 : real_fchmod(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
    NEXT(fchown);
    return fails("fchown", fd, NULL) ? -1 : real_fchown(fd, uid, gid);
}

int linkat(int old_dirfd, const char *old_path, int new_dirfd, const char *new_path, int flags) {
    NEXT(linkat);
    return fails("linkat", -1, new_path) ? -1 : real_linkat(old_dirfd, old_path, new_dirfd, new_path, flags);
}

int renameat(int old_dirfd, const char *old_path, int new_dirfd, const char *new_path) {
    NEXT(renameat);
    return fails("renameat", -1, new_path) ? -1 : real_renameat(old_dirfd, old_path, new_dirfd, new_path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    NEXT(unlinkat);
    return fails("unlinkat", -1, path) ? -1 : real_unlinkat(dirfd, path, flags);
}

static ssize_t fault_pread(ssize_t (*real_pread)(int, void *, size_t, off_t), int fd, void *buf, size_t count,
                           off_t offset) {
    if (fails("pread", fd, NULL)) return -1;
    if (getenv("HUSHREEL_TEST_READ_BACK_EIO") && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, buf, count, offset);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real_pread)(int, void *, size_t, off_t);
    if (!real_pread) real_pread = (ssize_t(*)(int, void *, size_t, off_t))next_symbol("pread");
    return fault_pread(real_pread, fd, buf, count, offset);
}

/* What a caller built with 64-bit file offsets calls. */
ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real_pread64)(int, void *, size_t, off_t);
    if (!real_pread64) real_pread64 = (ssize_t(*)(int, void *, size_t, off_t))next_symbol("pread64");
    return fault_pread(real_pread64, fd, buf, count, offset);
}
