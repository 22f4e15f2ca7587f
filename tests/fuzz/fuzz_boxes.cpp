// The box path's reader, editor and byte copy on arbitrary bytes: the plan
// of a file whose tracks 1 to 4 libavformat would call audio or video as
// the last byte's bits say, then, where a plan is made, the copy into
// memory. Nothing may crash, leak or read out of bounds, and a copy made
// must be as long as its plan says.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "box_copy.h"
#include "box_plan.h"
#include "session.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

int memory_file(const char *name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

AVFormatContext *streams_for(uint8_t bits) {
    AVFormatContext *in = avformat_alloc_context();
    if (!in) std::abort();
    for (int id = 1; id <= 4; ++id) {
        AVStream *st = avformat_new_stream(in, nullptr);
        if (!st) std::abort();
        st->id = id;
        st->codecpar->codec_type = (bits >> id) & 1 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    }
    return in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int in_fd = memory_file("in");
    if (write(in_fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    AVFormatContext *in = streams_for(data[size - 1]);
    box_plan plan{};
    if (!build_box_plan(in_fd, size, in, &plan)) {
        session s{};
        const int out_fd = memory_file("out");
        box_copy c{&s, &plan, in_fd, out_fd, 0, 0, false, 0, nullptr, nullptr};
        if (!copy_box_bytes(&c)) {
            struct stat st {};
            if (fstat(out_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != plan.layout.size) std::abort();
        }
        (void)close(out_fd);
    }
    release(&plan);
    avformat_free_context(in);
    (void)close(in_fd);
    return 0;
}
