/* The fault shim's table of calls: every call that the shim wraps and that
 * acts on a file under one folder is counted by name, and one of them, by
 * name and occurrence, can be made to fail with a chosen errno.
 * - HUSHREEL_TEST_WATCH_DIR: the folder (an absolute path without links)
 *   whose files are watched: paths below it, descriptors opened on them,
 *   and paths relative to such a descriptor.
 * - HUSHREEL_TEST_FAIL_CALL, HUSHREEL_TEST_FAIL_AT (or _NTH; 1 unless
 *   given), HUSHREEL_TEST_FAIL_ERRNO: the watched call of that name whose
 *   number, counted from 1 over the whole process, is AT fails with that
 *   errno (a number or a name such as "ENOSPC"; EIO unless given), once;
 *   with HUSHREEL_TEST_FAIL_TIMES, that many calls of it from AT on fail.
 *   Without HUSHREEL_TEST_WATCH_DIR every call is watched. Only the calls
 *   that pass every filter set are counted: HUSHREEL_TEST_FAIL_NAME, on a
 *   path whose last part is that name (of a rename or link, the new path);
 *   HUSHREEL_TEST_FAIL_WRITTEN, on a descriptor open for writing;
 *   HUSHREEL_TEST_FAIL_OFF_MAIN, on a thread other than the main one (a
 *   job's worker). A call is named as the shim names it: "open" for a path
 *   from the working folder, "openat" from a descriptor, the 64-bit names
 *   as the plain ones.
 * - HUSHREEL_TEST_CALL_LOG: a file to which the process appends
 *   "fail NAME AT ERRNO" when the fault is made, and at exit a line
 *   "NAME COUNT" for each watched call made.
 * - HUSHREEL_TEST_STALL_CALL, HUSHREEL_TEST_STALL_AT (1 unless given) and
 *   HUSHREEL_TEST_STALL_GATE: that watched call, counted as above, waits
 *   before it is made while the gate file exists, as a call on a stalled
 *   network file system waits. "pthread_create" names the threads that the
 *   main thread starts, counted apart: that call waits once the thread is
 *   made, before it returns. The log gets "stall NAME AT" as it begins. */
#ifndef HUSHREEL_TEST_CALL_FAULTS_H
#define HUSHREEL_TEST_CALL_FAULTS_H

/* Counts a call on descriptor fd when fd is watched; returns 1, with errno
 * set, when this call is the one to fail. */
int call_fails_on_fd(const char *call, int fd);

/* The same for a path, relative to dirfd (AT_FDCWD for the working
 * folder). */
int call_fails_on_path(const char *call, int dirfd, const char *path);

/* The same for a call on two paths (a rename, a link): watched when either
 * is. */
int call_fails_on_paths(const char *call, int dirfd1, const char *path1, int dirfd2, const char *path2);

/* Records that fd, just opened on dirfd/path, is watched when that path is,
 * or no longer is once closed (fd < 0 to do nothing). */
void watch_opened(int fd, int dirfd, const char *path);
void forget_closed(int fd);

/* Waits while the gate file exists when call's number is the one to stall. */
void stall_if_chosen(const char *call, long number);

#endif
