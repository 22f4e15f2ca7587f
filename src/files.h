// Where a job's output lands, resolved once at the start: the folder that
// holds the file it writes, as a descriptor, and the file's name there, with
// the symlinks at the output path followed, each from its own folder.
// Everything after (the checks, the comparison with other jobs' outputs,
// the job's file and its rename) works from that pair, whatever the working
// directory or the links say later.
#ifndef HUSHREEL_FILES_H
#define HUSHREEL_FILES_H

#include <sys/types.h>

#include <climits>

struct output_place {
    int folder_fd;           // the folder (O_PATH); -1 when it could not be opened
    int folder_error;        // AVERROR of opening it, 0 when it opened
    int link_error;          // AVERROR of following the links, 0 when they were followed
    bool untrusted_link;     // a link of the chain breaks the protected-symlinks rule
    char name[NAME_MAX + 1]; // the file's name in the folder; "." for a path that ends in '/'
};

void output_place_init(output_place *p);

// Follows path to where a file written there lands: path itself, or where
// the chain of symlinks at it ends (a relative link read from its own
// folder), dangling or not. A folder that cannot be opened sets
// folder_error; a link that cannot be read, a chain that loops and a name
// that does not fit set link_error. Marks untrusted_link when a link lies in
// a sticky, world-writable folder and belongs neither to the caller nor to
// the folder's owner (the kernel's protected-symlinks rule), or when that
// cannot be found out.
void resolve_output_place(output_place *p, const char *path);

// True when both places name one file: the same folder (device and inode)
// and the same name in it.
bool same_place(const output_place *a, const output_place *b);

// Closes the folder.
void output_place_release(output_place *p);

#endif
