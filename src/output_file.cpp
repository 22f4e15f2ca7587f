#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "files.h"

namespace {

// Large writes keep the system-call count low; the muxers' own buffering
// stays as libavformat sets it.
constexpr int IO_BUFFER_SIZE = 1 << 20;
constexpr int CREATE_ATTEMPTS = 64;
// Every new output is made readable by its owner alone, and given its final
// mode just before it is named: no one whom that mode keeps out can open it
// meanwhile.
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t CREATE_MODE = 0666;

std::atomic<uint64_t> g_temp_counter{0};

uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using write_buffer = const uint8_t *;
#else
using write_buffer = uint8_t *;
#endif

int write_all(void *opaque, write_buffer buf, int size) {
    const int fd = *static_cast<int *>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = write(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t seek_fd(void *opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) < 0 ? AVERROR(errno) : static_cast<int64_t>(st.st_size);
    }
    const off_t pos = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

// Reads of a read-back context: pread at its own position, so that the
// writing context's file offset stays where that context left it.
int read_back(void *opaque, uint8_t *buf, int size) {
    auto *f = static_cast<output_file *>(opaque);
    ssize_t n = 0;
    do
        n = pread(f->fd, buf, static_cast<size_t>(size), f->read_position);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        f->read_error = AVERROR(errno);
        return f->read_error;
    }
    if (n == 0) return AVERROR_EOF;
    f->read_position += n;
    return static_cast<int>(n);
}

int64_t seek_back(void *opaque, int64_t offset, int whence) {
    auto *f = static_cast<output_file *>(opaque);
    const int how = whence & ~AVSEEK_FORCE;
    struct stat st {};
    if ((how == AVSEEK_SIZE || how == SEEK_END) && fstat(f->fd, &st) < 0) return AVERROR(errno);
    const auto size = static_cast<int64_t>(st.st_size);
    switch (how) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += f->read_position; break;
        case SEEK_END: offset += size; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    f->read_position = offset;
    return offset;
}

// The muxer's io_open while the output is written: the output itself, for
// reading, and nothing else (no other file, no second reader at a time).
int open_read_back(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary ** /*options*/) {
    auto *f = static_cast<output_file *>(s->opaque);
    if (!f || f->reader || flags != AVIO_FLAG_READ || !url || !s->url || std::strcmp(url, s->url) != 0)
        return AVERROR(EPERM);
    auto *buffer = static_cast<unsigned char *>(av_malloc(IO_BUFFER_SIZE));
    if (buffer) f->reader = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, f, read_back, nullptr, seek_back);
    if (!f->reader) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    f->read_position = 0;
    *pb = f->reader;
    return 0;
}

void free_reader(output_file *f) {
    if (!f->reader) return;
    av_freep(&f->reader->buffer);
    avio_context_free(&f->reader);
}

// The signature is libavformat's io_close2.
// cppcheck-suppress constParameter
int close_read_back(AVFormatContext *s, AVIOContext *pb) {
    auto *f = static_cast<output_file *>(s->opaque);
    if (!f || pb != f->reader) return AVERROR(EINVAL);
    free_reader(f);
    return f->read_error;
}

#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(59, 10, 100)
void close_read_back_void(AVFormatContext *s, AVIOContext *pb) {
    (void)close_read_back(s, pb);
}
#endif

// A new name for a temporary file; a clash with another file is unlikely and
// handled by the callers, which try again.
void make_temp_name(output_file *f) {
    const uint64_t tag = mix64(static_cast<uint64_t>(av_gettime()) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                               g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    std::snprintf(f->temp_name, sizeof f->temp_name, ".hushreel-%016llx.tmp", static_cast<unsigned long long>(tag));
}

// The path under which this process reaches an open file descriptor.
void fd_link_path(int fd, char (&path)[32]) {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Opens the folder of the file that out_path lands on and keeps that file's
// name. The temporary file is made in that folder, so the final rename never
// crosses file systems and a symlink at out_path stays a link.
int open_target_folder(output_file *f, const char *out_path) {
    char target[PATH_MAX];
    if (!link_target(out_path, target)) return AVERROR(ELOOP);
    char folder[PATH_MAX];
    const char *name = split_folder(target, folder);
    if (name[0] == '\0' || std::strlen(name) >= sizeof f->name) return AVERROR(EINVAL);
    std::snprintf(f->name, sizeof f->name, "%s", name);
    f->folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return f->folder_fd < 0 ? AVERROR(errno) : 0;
}

// An unnamed file in the folder, which disappears with the process unless it
// is named. It can be named only through /proc (linkat with AT_EMPTY_PATH
// needs a capability on older kernels), so it is used only where that path
// leads back to it. Returns the descriptor, or -1 when the folder's file
// system or the system cannot give one.
int create_unnamed(const output_file *f) {
    const int fd = openat(f->folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE_MODE);
    if (fd < 0) return -1;
    char link[32];
    fd_link_path(fd, link);
    struct stat by_fd {};
    struct stat by_link {};
    if (fstat(fd, &by_fd) == 0 && stat(link, &by_link) == 0 && by_fd.st_dev == by_link.st_dev &&
        by_fd.st_ino == by_link.st_ino)
        return fd;
    (void)close(fd);
    return -1;
}

// A new named file in the folder, made exclusively (never over another file).
int create_named(output_file *f) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        make_temp_name(f);
        const int fd = openat(f->folder_fd, f->temp_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_MODE);
        if (fd >= 0) {
            f->named = true;
            return fd;
        }
        if (errno != EEXIST) return AVERROR(errno);
    }
    return AVERROR(EEXIST);
}

// The process's umask, read without setting it (umask(2) would change it
// for every thread for a moment); 022 where /proc does not say.
mode_t process_umask() {
    FILE *status = std::fopen("/proc/self/status", "re");
    if (!status) return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    (void)std::fclose(status);
    return static_cast<mode_t>(mask & 0777);
}

// A folder's default ACL, as the kernel stores it: a header, then entries of
// a tag, permission bits and an id. Where there is one, open(2) ignores the
// umask and takes the owner's, the mask's (else the group's) and others'
// bits from it.
bool default_acl_mode(int folder_fd, mode_t *mode) {
    struct acl_entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    constexpr uint16_t USER_OBJ = 0x01, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20;
    char folder[32];
    fd_link_path(folder_fd, folder);
    unsigned char acl[4 + 32 * sizeof(acl_entry)];
    const ssize_t n = getxattr(folder, "system.posix_acl_default", acl, sizeof acl);
    if (n < static_cast<ssize_t>(4 + sizeof(acl_entry))) return false;
    unsigned user = 0, group = 0, mask = 8, other = 0;
    for (size_t at = 4; at + sizeof(acl_entry) <= static_cast<size_t>(n); at += sizeof(acl_entry)) {
        acl_entry e{};
        std::memcpy(&e, acl + at, sizeof e);
        if (e.tag == USER_OBJ) user = e.perm & 7U;
        if (e.tag == GROUP_OBJ) group = e.perm & 7U;
        if (e.tag == MASK) mask = e.perm & 7U;
        if (e.tag == OTHER) other = e.perm & 7U;
    }
    *mode = static_cast<mode_t>((user << 6) | ((mask == 8 ? group : mask) << 3) | other);
    return true;
}

// The mode that open(2) would give a new file in the folder.
mode_t new_file_mode(int folder_fd) {
    mode_t acl_mode = 0;
    if (default_acl_mode(folder_fd, &acl_mode)) return CREATE_MODE & acl_mode;
    return CREATE_MODE & ~process_umask();
}

// Chooses the new file's final mode: the permission bits of the regular file
// it replaces, else those of a newly created file. Gives it that file's owner
// and group where the process may set them (EPERM; and EINVAL for an owner
// that the process's user namespace does not map); the mode still keeps
// everyone else out until the commit.
int choose_attributes(output_file *f) {
    struct stat replaced {};
    if (fstatat(f->folder_fd, f->name, &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode)) {
        f->mode = new_file_mode(f->folder_fd);
        return 0;
    }
    f->mode = replaced.st_mode & 0777;
    if (fchown(f->fd, replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM && errno != EINVAL)
        return AVERROR(errno);
    return 0;
}

// Gives an unnamed file a new name in its folder.
int name_unnamed(output_file *f, int fd) {
    char link[32];
    fd_link_path(fd, link);
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        make_temp_name(f);
        if (linkat(AT_FDCWD, link, f->folder_fd, f->temp_name, AT_SYMLINK_FOLLOW) == 0) {
            f->named = true;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

} // namespace

void output_file_init(output_file *f) {
    f->fd = -1;
    f->folder_fd = -1;
    f->io = nullptr;
    f->reader = nullptr;
    f->read_position = 0;
    f->read_error = 0;
    f->named = false;
    f->mode = PRIVATE_MODE;
    f->size = 0;
    f->name[0] = '\0';
    f->temp_name[0] = '\0';
}

int output_file_open(output_file *f, const char *out_path) {
    int ret = open_target_folder(f, out_path);
    if (ret < 0) return ret;
    int fd = create_unnamed(f);
    if (fd < 0) fd = create_named(f);
    if (fd < 0) return fd;
    f->fd = fd;
    ret = choose_attributes(f);
    if (ret < 0) return ret;
    auto *buffer = static_cast<unsigned char *>(av_malloc(IO_BUFFER_SIZE));
    if (buffer) f->io = avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, &f->fd, nullptr, write_all, seek_fd);
    if (!f->io) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    // The muxer marks a flush point after every packet, and the I/O context
    // writes out whatever it holds beyond min_packet_size there: without it
    // every packet became a write of its own.
    f->io->min_packet_size = IO_BUFFER_SIZE;
    return 0;
}

int resolved_output_path(int folder_fd, int folder_error, const char *out_path, char (&path)[PATH_MAX]) {
    if (folder_fd < 0) return folder_error;
    char folder[PATH_MAX];
    const char *name = split_folder(out_path, folder);
    const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", folder_fd, name);
    return n < 0 || n >= static_cast<int>(sizeof path) ? AVERROR(ENAMETOOLONG) : 0;
}

int output_file_check(const char *out_path) {
    output_file f;
    output_file_init(&f);
    int ret = open_target_folder(&f, out_path);
    // Write and search permission on a file system mounted writable, as
    // creating a file there needs (access reports EROFS too).
    if (ret >= 0 && faccessat(f.folder_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) ret = AVERROR(errno);
    output_file_discard(&f);
    return ret;
}

void output_file_allow_read_back(output_file *f, AVFormatContext *out) {
    out->opaque = f;
    out->io_open = open_read_back;
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(59, 10, 100)
    out->io_close = close_read_back_void;
#else
    out->io_close2 = close_read_back;
#endif
}

int output_file_close(output_file *f) {
    if (!f->io) return 0;
    avio_flush(f->io);
    const int ret = f->io->error;
    av_freep(&f->io->buffer);
    avio_context_free(&f->io);
    return ret;
}

int output_file_commit(output_file *f, bool durable, commit_step *failed) {
    *failed = commit_step::rename;
    if (fchmod(f->fd, f->mode) != 0) return AVERROR(errno);
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return AVERROR(errno);
    f->size = static_cast<int64_t>(st.st_size);
    *failed = commit_step::flush_file;
    if (durable && fsync(f->fd) != 0) return AVERROR(errno);
    // close reports a write-back that failed on some file systems (NFS).
    const int fd = f->fd;
    f->fd = -1;
    if (!f->named && name_unnamed(f, fd) != 0) {
        const int ret = AVERROR(errno);
        (void)close(fd);
        *failed = commit_step::rename;
        return ret;
    }
    if (close(fd) != 0) return AVERROR(errno);
    *failed = commit_step::rename;
    if (renameat(f->folder_fd, f->temp_name, f->folder_fd, f->name) != 0) return AVERROR(errno);
    f->named = false;
    *failed = commit_step::flush_folder;
    if (durable && fsync(f->folder_fd) != 0) return AVERROR(errno);
    *failed = commit_step::none;
    return 0;
}

void output_file_discard(output_file *f) {
    free_reader(f);
    (void)output_file_close(f);
    if (f->fd >= 0) (void)close(f->fd);
    if (f->named) (void)unlinkat(f->folder_fd, f->temp_name, 0);
    if (f->folder_fd >= 0) (void)close(f->folder_fd);
    output_file_init(f);
}
