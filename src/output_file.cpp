#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

// Large writes keep the system-call count low; the muxers' own buffering
// stays as libavformat sets it.
constexpr int IO_BUFFER_SIZE = 1 << 20;
constexpr int CREATE_ATTEMPTS = 64;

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

// The temporary file's folder is the output's, so the final rename never
// crosses file systems.
int create_temp_file(output_file *f, const char *out_path) {
    const char *slash = std::strrchr(out_path, '/');
    const int folder_len = slash ? static_cast<int>(slash - out_path) + 1 : 0;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const uint64_t tag = mix64(static_cast<uint64_t>(av_gettime()) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                                   g_temp_counter.fetch_add(1, std::memory_order_relaxed));
        std::snprintf(f->temp_path, sizeof f->temp_path, "%.*s.hushreel-%016llx.tmp", folder_len, out_path,
                      static_cast<unsigned long long>(tag));
        const int fd = open(f->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return AVERROR(errno);
    }
    return AVERROR(EEXIST);
}

} // namespace

void output_file_init(output_file *f) {
    f->fd = -1;
    f->io = nullptr;
    f->created = false;
    f->temp_path[0] = '\0';
}

int output_file_open(output_file *f, const char *out_path) {
    const int fd = create_temp_file(f, out_path);
    if (fd < 0) return fd;
    f->fd = fd;
    f->created = true;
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

int output_file_reserve(output_file *f, const char *out_path) {
    const int fd = create_temp_file(f, out_path);
    if (fd < 0) return fd;
    f->created = true;
    return close(fd) == 0 ? 0 : AVERROR(errno);
}

int output_file_close(output_file *f) {
    int ret = 0;
    if (f->io) {
        avio_flush(f->io);
        ret = f->io->error;
        av_freep(&f->io->buffer);
        avio_context_free(&f->io);
    }
    if (f->fd >= 0) {
        if (close(f->fd) != 0 && ret == 0) ret = AVERROR(errno);
        f->fd = -1;
    }
    return ret;
}

int output_file_commit(output_file *f, const char *out_path) {
    if (rename(f->temp_path, out_path) != 0) return -1;
    f->created = false;
    return 0;
}

void output_file_discard(output_file *f) {
    (void)output_file_close(f);
    if (f->created) (void)unlink(f->temp_path);
    f->created = false;
}
