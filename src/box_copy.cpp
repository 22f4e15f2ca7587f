#include "box_copy.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "box_plan.h"
#include "copy_record.h"
#include "error_texts.h"
#include "session.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

// Reads of 4 MiB cover many runs at once, in a buffer that keeps the job's
// peak memory at the remux's (one of 8 MiB added 4 MB to it).
constexpr uint64_t READ_SIZE = uint64_t{4} << 20;
// Runs this long go by copy_file_range: for shorter ones its call costs more
// than a read and a write of many runs at once.
constexpr uint64_t DIRECT_RUN = uint64_t{1} << 20;
constexpr int MAX_PIECES_PER_WRITE = IOV_MAX;

struct copier {
    box_copy *c;
    uint8_t *buffer;
    bool direct; // copy_file_range still worth trying
    size_t next_sample;
    uint8_t *sample_bytes; // a marked sample that no window held whole; av_fast_malloc's
    unsigned sample_capacity;
    int mark_error; // reading such a sample failed
};

const char *failed(copier *k, int code, const char *failure) {
    k->c->reason = code;
    return failure;
}

bool cancel_requested(copier *k) {
    if (!load_relaxed(k->c->s->cancel_requested)) return false;
    k->c->cancelled = true;
    return true;
}

// Reads size bytes at offset; a read that ends early fails.
int read_window(int fd, uint8_t *into, uint64_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        into += n;
        size -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

// Hashes a sample copied into its mark. A sample that no read window held
// whole is read again (it was just read: from the page cache).
void mark_sample(copier *k, const kept_sample &sample, const uint8_t *bytes) {
    box_copy *c = k->c;
    packet_mark *mark = c->marks[k->next_sample];
    if (!mark) return;
    if (!bytes) {
        av_fast_malloc(&k->sample_bytes, &k->sample_capacity, sample.size ? sample.size : 1);
        const int ret =
            k->sample_bytes ? read_window(c->in_fd, k->sample_bytes, sample.size, sample.offset) : AVERROR(ENOMEM);
        if (ret < 0) k->mark_error = ret;
        bytes = k->sample_bytes;
    }
    const stream_record &r = c->record->streams[sample.track];
    mark_payload(bytes, bytes ? sample.size : 0, r.codec_id, r.length_size, mark);
}

// One kept sample whose bytes have all been written. bytes is where they
// passed through the read buffer, or null where the kernel copied them or
// no one window held them.
void sample_copied(copier *k, const kept_sample &sample, const uint8_t *bytes) {
    box_copy *c = k->c;
    if (c->marks) mark_sample(k, sample, bytes);
    store_relaxed(c->s->packets, ++c->packets);
    const kept_track &t = c->p->tracks.data[sample.track];
    if (t.timescale == 0) return;
    // Wrapping, not overflowing, where a hostile table gives far-apart times.
    const auto media_time =
        static_cast<int64_t>(static_cast<uint64_t>(sample.pts) - static_cast<uint64_t>(t.media_start));
    const int64_t pts_ms = av_rescale(media_time, 1000, t.timescale);
    if (pts_ms <= c->processed_ms) return;
    c->processed_ms = pts_ms;
    store_relaxed(c->s->processed_ms, pts_ms);
}

// Every sample that ends by input offset end has been copied; window holds
// the input's bytes from window_offset, or is null.
void samples_through(copier *k, uint64_t end, const uint8_t *window, uint64_t window_offset) {
    const grow_array<kept_sample> &samples = k->c->p->samples;
    for (; k->next_sample < samples.size; ++k->next_sample) {
        const kept_sample &s = samples.data[k->next_sample];
        if (s.offset + s.size > end) break;
        const bool in_window = window != nullptr && s.offset >= window_offset;
        sample_copied(k, s, in_window ? window + (s.offset - window_offset) : nullptr);
    }
}

// pwritev until every byte of the pieces is written.
int write_pieces(int fd, iovec *iov, int count, uint64_t offset) {
    while (count > 0) {
        const ssize_t n = pwritev(fd, iov, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);
        offset += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// The errors of copy_file_range that come from the output's side.
bool is_write_error(int ret) {
    return ret == AVERROR(ENOSPC) || ret == AVERROR(EDQUOT) || ret == AVERROR(EFBIG);
}

// The part of a piece not yet copied.
struct run {
    uint64_t in;
    uint64_t out;
    uint64_t size;
};

// Copies from a long run by copy_file_range, up to READ_SIZE at a time.
// Returns 0, 1 where the kernel will not copy between these files (the rest
// goes through the buffer), or a negative error.
int copy_direct(copier *k, run *r) {
    while (r->size > 0) {
        if (cancel_requested(k)) return 0;
        auto in = static_cast<off_t>(r->in);
        auto out = static_cast<off_t>(r->out);
        const ssize_t n =
            copy_file_range(k->c->in_fd, &in, k->c->out_fd, &out, r->size < READ_SIZE ? r->size : READ_SIZE, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return 1;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF; // the input ended before the run
        r->in += static_cast<uint64_t>(n);
        r->out += static_cast<uint64_t>(n);
        r->size -= static_cast<uint64_t>(n);
        samples_through(k, r->in, nullptr, 0);
    }
    return 0;
}

// Reads one window that covers the run and the input runs after it that
// fit, and writes their pieces with one pwritev. *index moves past the
// pieces finished.
const char *copy_window(copier *k, run *first, size_t *index) {
    const grow_array<copy_piece> &pieces = k->c->p->layout.pieces;
    iovec iov[MAX_PIECES_PER_WRITE];
    const uint64_t start = first->in;
    uint64_t end = start + (first->size < READ_SIZE ? first->size : READ_SIZE);
    iov[0] = iovec{k->buffer, static_cast<size_t>(end - start)};
    int count = 1;
    size_t next = *index + 1;
    if (end == first->in + first->size) {
        for (; next < pieces.size && count < MAX_PIECES_PER_WRITE; ++next) {
            const copy_piece &p = pieces.data[next];
            if (p.memory >= 0 || (k->direct && p.size >= DIRECT_RUN) || p.in_offset + p.size - start > READ_SIZE) break;
            iov[count++] = iovec{k->buffer + (p.in_offset - start), static_cast<size_t>(p.size)};
            end = p.in_offset + p.size;
        }
    }
    int ret = read_window(k->c->in_fd, k->buffer, end - start, start);
    if (ret < 0) return failed(k, ret, READ_FAILURE);
    ret = write_pieces(k->c->out_fd, iov, count, first->out);
    if (ret < 0) return failed(k, ret, PACKET_WRITE_FAILURE);
    samples_through(k, end, k->buffer, start);
    if (count == 1 && end < first->in + first->size) {
        first->out += end - first->in;
        first->size -= end - first->in;
        first->in = end;
        return nullptr;
    }
    *index = next;
    first->size = 0;
    return nullptr;
}

} // namespace

const char *copy_box_bytes(box_copy *c) {
    // A copy that marks its samples reads every byte, to hash it.
    copier k{c, static_cast<uint8_t *>(av_malloc(READ_SIZE)), c->marks == nullptr, 0, nullptr, 0, 0};
    if (!k.buffer) return failed(&k, AVERROR(ENOMEM), OUT_OF_MEMORY);
    const grow_array<copy_piece> &pieces = c->p->layout.pieces;
    const char *failure = nullptr;
    size_t i = 0;
    while (i < pieces.size && !failure && !cancel_requested(&k)) {
        const copy_piece &p = pieces.data[i];
        if (p.memory >= 0) {
            const uint8_t *bytes = p.memory == 0 ? c->p->moov : c->p->layout.headers.data[p.memory - 1].bytes;
            iovec one{
                const_cast<uint8_t *>(bytes),
                static_cast<size_t>(p.size)}; // NOLINT(cppcoreguidelines-pro-type-const-cast): pwritev only reads it
            const int ret = write_pieces(c->out_fd, &one, 1, p.out_offset);
            if (ret < 0) failure = failed(&k, ret, PACKET_WRITE_FAILURE);
            ++i;
            continue;
        }
        run r{p.in_offset, p.out_offset, p.size};
        if (k.direct && r.size >= DIRECT_RUN) {
            const int ret = copy_direct(&k, &r);
            if (ret < 0) failure = failed(&k, ret, is_write_error(ret) ? PACKET_WRITE_FAILURE : READ_FAILURE);
            if (ret == 1) k.direct = false;
            if (ret != 1) {
                if (r.size == 0) ++i;
                continue;
            }
        }
        size_t index = i;
        while (r.size > 0 && !failure && index == i && !cancel_requested(&k))
            failure = copy_window(&k, &r, &index);
        i = index == i && r.size == 0 ? i + 1 : index;
    }
    av_free(k.buffer);
    av_free(k.sample_bytes);
    if (!failure && k.mark_error < 0) failure = failed(&k, k.mark_error, READ_FAILURE);
    return failure;
}
