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
 *   with EIO; inputs, open for reading only, read as ever.
 * - The calls on the files of one folder counted, and any one of them made
 *   to fail: see call_faults.h. Every call below is wrapped for it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "call_faults.h"

#define MAX_FDS 1024

static long long g_read[MAX_FDS];

static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

/* The next definition of function, the C library's or a sanitizer's. */
#define NEXT(function)                                                                                                 \
    static __typeof__(function) *real_##function;                                                                      \
    if (!real_##function) real_##function = (__typeof__(function) *)next_symbol(#function)

/* True when fd is open on the file whose reads fail. */
static int watched(int fd) {
    const char *path = getenv("HUSHREEL_TEST_EIO_PATH");
    struct stat by_path;
    struct stat by_fd;
    if (!path || fd < 0 || fd >= MAX_FDS) return 0;
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &by_path, 0) != 0 || syscall(SYS_fstat, fd, &by_fd) != 0) return 0;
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
    while (syscall(SYS_newfstatat, AT_FDCWD, gate, &st, 0) == 0)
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
    if (call_fails_on_fd("read", fd)) return -1;
    return fault_read(real_read, NULL, fd, buf, count, 0);
}

int close(int fd) {
    static int (*real_close)(int);
    if (!real_close) real_close = (int (*)(int))next_symbol("close");
    const int fails = call_fails_on_fd("close", fd);
    const int error = errno;
    int closed;
    if (fd >= 0 && fd < MAX_FDS) g_read[fd] = 0;
    forget_closed(fd);
    /* A failed close still closes the descriptor, as Linux's does. */
    closed = real_close(fd);
    if (!fails) return closed;
    errno = error;
    return -1;
}

typedef int (*openat_fn)(int, const char *, int, ...);

static int fault_openat(openat_fn real_openat, int dirfd, const char *path, int flags, mode_t mode) {
    int fd;
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("HUSHREEL_TEST_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (call_fails_on_path(dirfd == AT_FDCWD ? "open" : "openat", dirfd, path)) return -1;
    fd = real_openat(dirfd, path, flags, mode);
    watch_opened(fd, dirfd, path);
    return fd;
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
    if (call_fails_on_fd("fsync", fd)) return -1;
    if (what && syscall(SYS_fstat, fd, &st) == 0 &&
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
    if (call_fails_on_paths("renameat2", old_dirfd, old_path, new_dirfd, new_path)) return -1;
    if ((flags & RENAME_EXCHANGE) && getenv("HUSHREEL_TEST_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    return real_renameat2(old_dirfd, old_path, new_dirfd, new_path, flags);
}

/* Inverts the byte at HUSHREEL_TEST_CORRUPT_AT of the file that path opens
 * again, when that is a file open here for writing and path opens it for
 * reading. The calls are the kernel's own, never counted as the program's. */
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
    if (syscall(SYS_pread64, fd, &byte, 1, atoll(at)) == 1) {
        byte = (unsigned char)~byte;
        (void)syscall(SYS_pwrite64, fd, &byte, 1, atoll(at));
    }
    (void)syscall(SYS_close, fd);
}

/* open(2) and open64(2) go the way of openat(2); libavformat's file
 * protocol opens with open(2). */
static int open_from_cwd(const char *path, int flags, va_list args) {
    corrupt_before_read_back(path, flags);
    return openat(AT_FDCWD, path, flags, mode_argument(flags, args));
}

int open(const char *path, int flags, ...) {
    va_list args;
    int fd;
    va_start(args, flags);
    fd = open_from_cwd(path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list args;
    int fd;
    va_start(args, flags);
    fd = open_from_cwd(path, flags, args);
    va_end(args);
    return fd;
}

/* The calls on a descriptor. */
ssize_t write(int fd, const void *buf, size_t count) {
    NEXT(write);
    return call_fails_on_fd("write", fd) ? -1 : real_write(fd, buf, count);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
    NEXT(pwritev);
    return call_fails_on_fd("pwritev", fd) ? -1 : real_pwritev(fd, iov, count, offset);
}

/* What a caller built with 64-bit file offsets calls. */
ssize_t pwritev64(int fd, const struct iovec *iov, int count, off64_t offset) {
    NEXT(pwritev64);
    return call_fails_on_fd("pwritev", fd) ? -1 : real_pwritev64(fd, iov, count, offset);
}

ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset, size_t length,
                        unsigned int flags) {
    NEXT(copy_file_range);
    return call_fails_on_fd("copy_file_range", out_fd)
               ? -1
               : real_copy_file_range(in_fd, in_offset, out_fd, out_offset, length, flags);
}

off_t lseek(int fd, off_t offset, int whence) {
    NEXT(lseek);
    return call_fails_on_fd("lseek", fd) ? -1 : real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    NEXT(lseek64);
    return call_fails_on_fd("lseek", fd) ? -1 : real_lseek64(fd, offset, whence);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    return call_fails_on_fd("fdatasync", fd) ? -1 : real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    return call_fails_on_fd("ftruncate", fd) ? -1 : real_ftruncate(fd, length);
}

int fstat(int fd, struct stat *info) {
    NEXT(fstat);
    return call_fails_on_fd("fstat", fd) ? -1 : real_fstat(fd, info);
}

int fstat64(int fd, struct stat64 *info) {
    NEXT(fstat64);
    return call_fails_on_fd("fstat", fd) ? -1 : real_fstat64(fd, info);
}

int fchmod(int fd, mode_t mode) {
    NEXT(fchmod);
    return call_fails_on_fd("fchmod", fd) ? -1 : real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    NEXT(fchown);
    return call_fails_on_fd("fchown", fd) ? -1 : real_fchown(fd, owner, group);
}

int futimens(int fd, const struct timespec times[2]) {
    NEXT(futimens);
    return call_fails_on_fd("futimens", fd) ? -1 : real_futimens(fd, times);
}

ssize_t flistxattr(int fd, char *list, size_t size) {
    NEXT(flistxattr);
    return call_fails_on_fd("flistxattr", fd) ? -1 : real_flistxattr(fd, list, size);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
    NEXT(fgetxattr);
    return call_fails_on_fd("fgetxattr", fd) ? -1 : real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    NEXT(fsetxattr);
    return call_fails_on_fd("fsetxattr", fd) ? -1 : real_fsetxattr(fd, name, value, size, flags);
}

/* The calls on a path. */
int stat(const char *path, struct stat *info) {
    NEXT(stat);
    return call_fails_on_path("stat", AT_FDCWD, path) ? -1 : real_stat(path, info);
}

int stat64(const char *path, struct stat64 *info) {
    NEXT(stat64);
    return call_fails_on_path("stat", AT_FDCWD, path) ? -1 : real_stat64(path, info);
}

int lstat(const char *path, struct stat *info) {
    NEXT(lstat);
    return call_fails_on_path("lstat", AT_FDCWD, path) ? -1 : real_lstat(path, info);
}

int lstat64(const char *path, struct stat64 *info) {
    NEXT(lstat64);
    return call_fails_on_path("lstat", AT_FDCWD, path) ? -1 : real_lstat64(path, info);
}

int fstatat(int dirfd, const char *path, struct stat *info, int flags) {
    NEXT(fstatat);
    return call_fails_on_path("fstatat", dirfd, path) ? -1 : real_fstatat(dirfd, path, info, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *info, int flags) {
    NEXT(fstatat64);
    return call_fails_on_path("fstatat", dirfd, path) ? -1 : real_fstatat64(dirfd, path, info, flags);
}

int access(const char *path, int mode) {
    NEXT(access);
    return call_fails_on_path("access", AT_FDCWD, path) ? -1 : real_access(path, mode);
}

int faccessat(int dirfd, const char *path, int mode, int flags) {
    NEXT(faccessat);
    return call_fails_on_path("faccessat", dirfd, path) ? -1 : real_faccessat(dirfd, path, mode, flags);
}

int unlink(const char *path) {
    NEXT(unlink);
    return call_fails_on_path("unlink", AT_FDCWD, path) ? -1 : real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    NEXT(unlinkat);
    return call_fails_on_path("unlinkat", dirfd, path) ? -1 : real_unlinkat(dirfd, path, flags);
}

int rename(const char *old_path, const char *new_path) {
    NEXT(rename);
    return call_fails_on_paths("rename", AT_FDCWD, old_path, AT_FDCWD, new_path) ? -1 : real_rename(old_path, new_path);
}

int renameat(int old_dirfd, const char *old_path, int new_dirfd, const char *new_path) {
    NEXT(renameat);
    return call_fails_on_paths("renameat", old_dirfd, old_path, new_dirfd, new_path)
               ? -1
               : real_renameat(old_dirfd, old_path, new_dirfd, new_path);
}

int linkat(int old_dirfd, const char *old_path, int new_dirfd, const char *new_path, int flags) {
    NEXT(linkat);
    return call_fails_on_paths("linkat", old_dirfd, old_path, new_dirfd, new_path)
               ? -1
               : real_linkat(old_dirfd, old_path, new_dirfd, new_path, flags);
}

int mkdir(const char *path, mode_t mode) {
    NEXT(mkdir);
    return call_fails_on_path("mkdir", AT_FDCWD, path) ? -1 : real_mkdir(path, mode);
}

int scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
            int (*compare)(const struct dirent **, const struct dirent **)) {
    NEXT(scandir);
    return call_fails_on_path("scandir", AT_FDCWD, path) ? -1 : real_scandir(path, list, filter, compare);
}

char *realpath(const char *path, char *resolved) {
    NEXT(realpath);
    return call_fails_on_path("realpath", AT_FDCWD, path) ? NULL : real_realpath(path, resolved);
}

ssize_t readlink(const char *path, char *buf, size_t size) {
    NEXT(readlink);
    return call_fails_on_path("readlink", AT_FDCWD, path) ? -1 : real_readlink(path, buf, size);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size) {
    NEXT(readlinkat);
    return call_fails_on_path("readlinkat", dirfd, path) ? -1 : real_readlinkat(dirfd, path, buf, size);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    NEXT(utimensat);
    return call_fails_on_path("utimensat", dirfd, path) ? -1 : real_utimensat(dirfd, path, times, flags);
}

int mkostemps(char *template_path, int suffix_length, int flags) {
    NEXT(mkostemps);
    int fd;
    if (call_fails_on_path("mkostemps", AT_FDCWD, template_path)) return -1;
    fd = real_mkostemps(template_path, suffix_length, flags);
    watch_opened(fd, AT_FDCWD, template_path);
    return fd;
}

ssize_t llistxattr(const char *path, char *list, size_t size) {
    NEXT(llistxattr);
    return call_fails_on_path("llistxattr", AT_FDCWD, path) ? -1 : real_llistxattr(path, list, size);
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
    NEXT(lgetxattr);
    return call_fails_on_path("lgetxattr", AT_FDCWD, path) ? -1 : real_lgetxattr(path, name, value, size);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *), void *arg) {
    static long created_on_main;
    NEXT(pthread_create);
    const int made = real_pthread_create(thread, attr, entry, arg);
    if (made == 0 && syscall(SYS_gettid) == getpid())
        stall_if_chosen("pthread_create", __atomic_add_fetch(&created_on_main, 1, __ATOMIC_RELAXED));
    return made;
}

static ssize_t fault_pread(pread_fn real_pread, int fd, void *buf, size_t count, off_t offset) {
    if (call_fails_on_fd("pread", fd)) return -1;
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
