// Small file-system helpers shared by the control functions, the worker and
// the probe.
#ifndef HUSHREEL_FILES_H
#define HUSHREEL_FILES_H

#include <climits>
#include <cstdint>

// Size of the file at path, from stat (64-bit on every port); 0 when there
// is none.
int64_t file_size(const char *path);

// True when path (its link target, for a symlink) exists and is not a
// regular file: a folder, a device, a FIFO or a socket.
bool exists_as_non_regular(const char *path);

// True when both paths exist and name the same file (device and inode), so
// "./a.mp4", "a.mp4", a symlink and a hard link to it all match.
bool same_file(const char *a, const char *b);

// True when two output paths would land on the same file: the same existing
// file, or the same canonical folder and file name where a file is missing,
// symlinks at the paths followed as for the output itself.
bool same_output_target(const char *a, const char *b);

// Writes the folder part of path into folder, its last '/' included ("."
// when it has none), and returns the file name that follows it.
const char *split_folder(const char *path, char (&folder)[PATH_MAX]);

// Writes into target the path that a file written at path lands on: path
// itself, or where the chain of symlinks at path ends (a relative link read
// from its own folder), so that writing through a link replaces its target,
// dangling or not. False when the chain loops or a path does not fit. With
// untrusted_link, sets it when a link of the chain lies in a sticky,
// world-writable folder and belongs neither to the caller nor to the
// folder's owner (the kernel's protected-symlinks rule).
bool link_target(const char *path, char (&target)[PATH_MAX], bool *untrusted_link = nullptr);

#endif
