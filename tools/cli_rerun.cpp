// Re-runs of a batch; see cli_rerun.h.
#include "cli_rerun.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "cli_text.h"

namespace {

constexpr int64_t NS_PER_S = 1000000000;

// Magic numbers of statfs(2)'s f_type for file systems that keep coarse
// modification times.
constexpr long MSDOS_MAGIC = 0x4d44;     // FAT, vfat
constexpr long EXFAT_MAGIC = 0x2011BAB0; // exFAT in the kernel
constexpr long FUSE_MAGIC = 0x65735546;  // fuseblk: cards through exfat-fuse and ntfs-3g
constexpr long ISO9660_MAGIC = 0x9660;
constexpr long HFSPLUS_MAGIC = 0x482b;

// The step between two modification times that path's file system can
// keep, in nanoseconds: FAT's and exFAT's 2 s (also for a FUSE file system,
// which may be either), 1 s for ISO 9660 and HFS+, else 1 ns.
int64_t time_resolution_ns(const char *path) {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) return 1;
    const auto type = static_cast<long>(fs.f_type);
    if (type == MSDOS_MAGIC || type == EXFAT_MAGIC || type == FUSE_MAGIC) return 2 * NS_PER_S;
    if (type == ISO9660_MAGIC || type == HFSPLUS_MAGIC) return NS_PER_S;
    return 1;
}

int64_t ns_of(const timespec &time) {
    return static_cast<int64_t>(time.tv_sec) * NS_PER_S + time.tv_nsec;
}

} // namespace

void note_input_times(task &t) {
    struct stat info {};
    t.input_dated = stat(t.in_path, &info) == 0;
    if (!t.input_dated) return;
    t.input_times[0] = info.st_atim;
    t.input_times[1] = info.st_mtim;
}

std::string date_output(const task &t) {
    if (!t.input_dated) return "the input's times are not known";
    // Not a FIFO's wait, should something else have taken the name.
    const int fd = open(t.out_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_reason(errno);
    std::string failure;
    struct stat info {};
    const bool looked = fstat(fd, &info) == 0;
    if (looked && (!S_ISREG(info.st_mode) || info.st_size != t.out_size))
        failure = "it was replaced meanwhile";
    else if (!looked || futimens(fd, t.input_times) != 0)
        failure = system_reason(errno);
    (void)close(fd);
    return failure;
}

bool output_up_to_date(const char *in_path, const std::string &out_path) {
    struct stat in {
    }, out{};
    if (stat(in_path, &in) != 0 || stat(out_path.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return false;
    const int64_t window = std::max(time_resolution_ns(in_path), time_resolution_ns(out_path.c_str()));
    return ns_of(in.st_mtim) - ns_of(out.st_mtim) < window;
}

bool file_key(const char *path, file_identity *key) {
    struct stat info {};
    if (stat(path, &info) != 0) return false;
    key->device = info.st_dev;
    key->inode = info.st_ino;
    return true;
}
