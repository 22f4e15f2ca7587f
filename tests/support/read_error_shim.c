/* Preloaded into a test program: read(2) on the file named by
 * HUSHREEL_TEST_EIO_PATH fails with EIO once HUSHREEL_TEST_EIO_AFTER bytes
 * have been read through one open of it. Bytes are counted per descriptor
 * and the count starts again when the descriptor is closed, so an earlier
 * open that read less (the start's look at the input) does not trip it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 1024

static long long g_read[MAX_FDS];

static ssize_t (*real_read(void))(int, void *, size_t) {
    static ssize_t (*next)(int, void *, size_t);
    if (!next) next = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    return next;
}

static int (*real_close(void))(int) {
    static int (*next)(int);
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "close");
    return next;
}

/* True when fd is open on the watched file. */
static int watched(int fd) {
    const char *path = getenv("HUSHREEL_TEST_EIO_PATH");
    struct stat by_path;
    struct stat by_fd;
    if (!path || fd < 0 || fd >= MAX_FDS) return 0;
    if (stat(path, &by_path) != 0 || fstat(fd, &by_fd) != 0) return 0;
    return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

ssize_t read(int fd, void *buf, size_t count) {
    const char *after = getenv("HUSHREEL_TEST_EIO_AFTER");
    ssize_t n;
    if (!after || !watched(fd)) return real_read()(fd, buf, count);
    const long long limit = atoll(after);
    if (g_read[fd] >= limit) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > limit - g_read[fd]) count = (size_t)(limit - g_read[fd]);
    n = real_read()(fd, buf, count);
    if (n > 0) g_read[fd] += n;
    return n;
}

int close(int fd) {
    if (fd >= 0 && fd < MAX_FDS) g_read[fd] = 0;
    return real_close()(fd);
}
