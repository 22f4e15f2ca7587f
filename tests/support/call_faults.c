/* The fault shim's table of calls; see call_faults.h. Its own file work
 * goes straight to the kernel (syscall), past the shim's wrappers. */
#define _GNU_SOURCE
#include "call_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_FDS 4096
#define MAX_CALLS 64

static const char *g_fail_name;
static int g_fail_off_main;
static int g_fail_written;
static const char *g_dir;
static size_t g_dir_length;
static const char *g_fail_call;
static long g_fail_at;
static long g_fail_times;
static int g_fail_errno;
static const char *g_log;
static const char *g_stall_call;
static long g_stall_at;
static const char *g_stall_gate;

/* Indexed by descriptor number. With a folder set, descriptors from MAX_FDS up count as not
   watched. */
static unsigned char g_watched_fd[MAX_FDS];
/* Slots are claimed from index 0 up and not released. The caller's pointer is kept, not a copy, so
   the name must stay valid until write_counts has run at exit. */
static const char *g_call_name[MAX_CALLS];
static long g_call_count[MAX_CALLS];

/* The errno of a name given in HUSHREEL_TEST_FAIL_ERRNO, else its number. */
static int errno_named(const char *text) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE},  {"EACCES", EACCES}, {"EXDEV", EXDEV},
                 {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EROFS", EROFS},    {"EINTR", EINTR},   {"ENOMEM", ENOMEM},
                 {"EBADF", EBADF}, {"EDQUOT", EDQUOT}, {"ENOTDIR", ENOTDIR}};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(text, names[i].name) == 0) return names[i].value;
    /* "5" gives 5, while an unknown name or "0" falls back to EIO. */
    return atoi(text) > 0 ? atoi(text) : EIO;
}

/* Read at the first call: other libraries' constructors may make calls
 * before this one's would run. */
static void read_settings(void) {
    const char *at =
        getenv("HUSHREEL_TEST_FAIL_AT") ? getenv("HUSHREEL_TEST_FAIL_AT") : getenv("HUSHREEL_TEST_FAIL_NTH");
    const char *error = getenv("HUSHREEL_TEST_FAIL_ERRNO");
    const char *times = getenv("HUSHREEL_TEST_FAIL_TIMES");
    g_dir = getenv("HUSHREEL_TEST_WATCH_DIR");
    g_dir_length = g_dir ? strlen(g_dir) : 0;
    g_fail_call = getenv("HUSHREEL_TEST_FAIL_CALL");
    g_fail_at = at ? atol(at) : 1;
    g_fail_errno = error ? errno_named(error) : EIO;
    g_fail_name = getenv("HUSHREEL_TEST_FAIL_NAME");
    g_fail_off_main = getenv("HUSHREEL_TEST_FAIL_OFF_MAIN") != NULL;
    g_fail_written = getenv("HUSHREEL_TEST_FAIL_WRITTEN") != NULL;
    g_fail_times = times ? atol(times) : 1;
    g_log = getenv("HUSHREEL_TEST_CALL_LOG");
    g_stall_call = getenv("HUSHREEL_TEST_STALL_CALL");
    g_stall_at = getenv("HUSHREEL_TEST_STALL_AT") ? atol(getenv("HUSHREEL_TEST_STALL_AT")) : 1;
    g_stall_gate = getenv("HUSHREEL_TEST_STALL_GATE");
}

static void have_settings(void) {
    static int read;
    /* The acquire load pairs with the release store below: a thread that sees 1 also sees the
       settings stored before it. */
    if (__atomic_load_n(&read, __ATOMIC_ACQUIRE)) return;
    read_settings();
    __atomic_store_n(&read, 1, __ATOMIC_RELEASE);
}

static void append_to_log(const char *line) {
    int fd;
    if (!g_log) return;
    /* The log is opened afresh for each line, and O_APPEND puts the line at the file's current
       end, after what other threads or processes wrote. A log that cannot be opened is silently
       skipped. */
    fd = (int)syscall(SYS_openat, AT_FDCWD, g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, line, strlen(line));
    (void)syscall(SYS_close, fd);
}

void stall_if_chosen(const char *call, long number) {
    have_settings();
    struct stat st;
    char line[128];
    if (!g_stall_call || !g_stall_gate || strcmp(call, g_stall_call) != 0 || number != g_stall_at) return;
    snprintf(line, sizeof line, "stall %s %ld\n", call, number);
    append_to_log(line);
    /* Polls about once a millisecond until the gate can no longer be found, so removing the gate
       file releases the call. If it was absent from the start, the line is logged but nothing
       waits. */
    while (syscall(SYS_newfstatat, AT_FDCWD, g_stall_gate, &st, 0) == 0)
        usleep(1000);
}

/* Runs at a normal exit; a process ended by _exit or a signal logs no counts. As slots fill in
   order, the first empty one ends the list. */
__attribute__((destructor)) static void write_counts(void) {
    char line[128];
    int i;
    for (i = 0; i < MAX_CALLS; ++i) {
        const char *name = __atomic_load_n(&g_call_name[i], __ATOMIC_ACQUIRE);
        if (!name) break;
        snprintf(line, sizeof line, "%s %ld\n", name, __atomic_load_n(&g_call_count[i], __ATOMIC_RELAXED));
        append_to_log(line);
    }
}

/* The character after the prefix is checked too: with /tmp/a as the folder, /tmp/a and /tmp/a/x
   match but /tmp/ab does not. For this to work the folder must be given without a trailing slash.
   Callers check first that g_dir is set. */
static int below_dir(const char *path) {
    return strncmp(path, g_dir, g_dir_length) == 0 && (path[g_dir_length] == '\0' || path[g_dir_length] == '/');
}

/* Without a folder to watch, every call is watched. */
static int fd_watched(int fd) {
    if (!g_dir) return 1;
    return fd >= 0 && fd < MAX_FDS && __atomic_load_n(&g_watched_fd[fd], __ATOMIC_RELAXED);
}

/* Decides by text alone, so links and ".." in the path are not resolved. A path relative to a
   descriptor takes that descriptor's mark, and one relative to the working folder is joined to it
   before the comparison. */
static int path_watched(int dirfd, const char *path) {
    char joined[PATH_MAX * 2];
    int fd;
    if (!g_dir) return 1;
    if (!path) return 0;
    /* A path such as /proc/self/fd/7 stands for an open descriptor, so the mark of descriptor 7
       decides. */
    if (sscanf(path, "/proc/self/fd/%d", &fd) == 1) return fd_watched(fd);
    if (path[0] == '/') return below_dir(path);
    if (dirfd != AT_FDCWD) return fd_watched(dirfd);
    if (syscall(SYS_getcwd, joined, PATH_MAX) < 0) return 0;
    strcat(joined, "/");
    strncat(joined, path, PATH_MAX);
    return below_dir(joined);
}

/* The call's number among the watched calls of its name, from 1. */
static long count_call(const char *call) {
    int i;
    for (i = 0; i < MAX_CALLS; ++i) {
        const char *name = __atomic_load_n(&g_call_name[i], __ATOMIC_ACQUIRE);
        const char *none = NULL;
        /* If another thread wins the slot, the exchange writes the winner's name into none. That
           name is then compared like one found there, as both threads may be adding the same call. */
        if (!name && __atomic_compare_exchange_n(&g_call_name[i], &none, call, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            name = call;
        else if (!name)
            name = none; /* another thread took the slot meanwhile */
        if (strcmp(name, call) == 0) return __atomic_add_fetch(&g_call_count[i], 1, __ATOMIC_RELAXED);
    }
    return 0;
}

/* Whether the call passes the filters that the settings give: a path whose
 * last part is HUSHREEL_TEST_FAIL_NAME, a descriptor open for writing, a
 * thread other than the main one. */
static int passes_filters(int fd, const char *path) {
    const char *slash = path ? strrchr(path, '/') : NULL;
    int flags;
    /* On Linux only the main thread has a thread id equal to the process id. */
    if (g_fail_off_main && syscall(SYS_gettid) == getpid()) return 0;
    /* Calls on descriptors come with a null path, so this filter drops them. Calls on paths come
       with fd -1, which the written filter drops, so with both set no call passes. */
    if (g_fail_name && (!path || strcmp(slash ? slash + 1 : path, g_fail_name) != 0)) return 0;
    if (g_fail_written) {
        flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return 0;
    }
    return 1;
}

/* Filters come before counting, so a rejected call does not use up a number. The stall comes
   before the failure test, so one call can wait and then fail. With AT 3 and TIMES 2, calls 3 and
   4 fail. */
static int counted_call_fails(const char *call, int fd, const char *path) {
    char line[128];
    long number;
    if (!passes_filters(fd, path)) return 0;
    number = count_call(call);
    stall_if_chosen(call, number);
    if (!g_fail_call || strcmp(call, g_fail_call) != 0 || number < g_fail_at || number >= g_fail_at + g_fail_times)
        return 0;
    snprintf(line, sizeof line, "fail %s %ld %d\n", call, number, g_fail_errno);
    append_to_log(line);
    /* Set after the logging, whose own system calls may change errno. */
    errno = g_fail_errno;
    return 1;
}

int call_fails_on_fd(const char *call, int fd) {
    have_settings();
    return fd_watched(fd) && counted_call_fails(call, fd, NULL);
}

int call_fails_on_path(const char *call, int dirfd, const char *path) {
    have_settings();
    return path_watched(dirfd, path) && counted_call_fails(call, -1, path);
}

int call_fails_on_paths(const char *call, int dirfd1, const char *path1, int dirfd2, const char *path2) {
    have_settings();
    /* The new path is the one handed on, so the name filter judges the target of a rename or link. */
    return (path_watched(dirfd1, path1) || path_watched(dirfd2, path2)) && counted_call_fails(call, -1, path2);
}

void watch_opened(int fd, int dirfd, const char *path) {
    have_settings();
    /* Stores 0 as well as 1, so a reused descriptor number loses its former mark. Without a folder
       no marks are needed, as fd_watched then accepts everything. */
    if (fd >= 0 && fd < MAX_FDS && g_dir)
        __atomic_store_n(&g_watched_fd[fd], (unsigned char)path_watched(dirfd, path), __ATOMIC_RELAXED);
}

/* Without this, a pipe or socket that later gets the same number would be taken for a watched
   file. */
void forget_closed(int fd) {
    if (fd >= 0 && fd < MAX_FDS) __atomic_store_n(&g_watched_fd[fd], 0, __ATOMIC_RELAXED);
}
