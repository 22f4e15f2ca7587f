#include "output_setup.h"

#include "error_texts.h"
#include "muxer_options.h"
#include "output_streams.h"
#include "session.h"
#include "stream_trials.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace {

// The multiplex delay a stream copy by FFmpeg's tool gives MPEG-TS and
// MPEG-PS outputs, so their timestamps start where its copies do.
constexpr int MUX_MAX_DELAY_US = 700000;

// Tags of the input's file type box, which every MP4/MOV muxer writes
// anew, and the creation time, which it writes into the movie header.
constexpr const char *BRAND_TAGS[] = {"major_brand", "minor_version", "compatible_brands"};
constexpr const char *CREATION_TAGS[] = {"creation_time"};

template <size_t N> int leave_out_tags(AVFormatContext *out, const char *const (&keys)[N]) {
    for (const char *key : keys) {
        const int ret = av_dict_set(&out->metadata, key, nullptr, 0);
        if (ret < 0) return ret;
    }
    return 0;
}

const char *failed_with(output_setup *o, int code, const char *failure) {
    o->reason = code;
    return failure;
}

const char *add_output_streams(output_setup *o) {
    for (unsigned i = 0; i < o->in->nb_streams; ++i) {
        if (!o->keep[i]) continue;
        const int ret = add_copied_stream(o->out, o->in->streams[i], o->options);
        if (ret < 0) return failed_with(o, ret, PARAM_COPY_FAILURE);
        o->out_index[i] = static_cast<int32_t>(o->out->nb_streams - 1);
    }
    mark_default_streams(o->out);
    if (o->options & HUSHREEL_KEEP_METADATA) {
        const int ret = copy_container_metadata(o->out, o->in);
        if (ret < 0) return failed_with(o, ret, OUT_OF_MEMORY);
    }
    return nullptr;
}

} // namespace

int output_setup_init(output_setup *o, const AVFormatContext *in, int in_fd, uint32_t options, int32_t *dropped) {
    *o = output_setup{};
    o->in = in;
    o->in_fd = in_fd;
    o->options = options;
    o->dropped = dropped;
    o->refused_stream = -1;
    const unsigned count = in->nb_streams;
    // av_calloc of zero entries may give null, which is not a failure here.
    o->keep = static_cast<bool *>(av_calloc(count ? count : 1, sizeof *o->keep));
    o->out_index = static_cast<int32_t *>(av_calloc(count ? count : 1, sizeof *o->out_index));
    if (!o->keep || !o->out_index) return AVERROR(ENOMEM);
    for (unsigned i = 0; i < count; ++i) {
        o->keep[i] = is_kept_stream(in->streams[i]);
        o->out_index[i] = -1;
    }
    return 0;
}

const char *output_setup_choose_streams(output_setup *o, const char *out_path) {
    // No container for the name: the bare EINVAL would say nothing more.
    if (avformat_alloc_output_context2(&o->out, nullptr, nullptr, out_path) < 0 || !o->out) return NO_OUTPUT_CONTAINER;
    o->choices = choose_muxer_layout(o->in, o->in_fd, o->out->oformat, o->options);
    if (o->options & HUSHREEL_DROP_UNSTORABLE)
        o->dropped_count = leave_out_unstorable(o->in, o->out, o->options, o->keep, o->dropped, MAX_DROPPED_LISTED);
    return nullptr;
}

const char *output_setup_add_streams(output_setup *o) {
    o->out->max_delay = MUX_MAX_DELAY_US;
    return add_output_streams(o);
}

const char *output_setup_write_header(output_setup *o, AVIOContext *io) {
    // A header that would take a stream and store it nowhere is refused.
    o->refused_stream = find_lost_stream(o->in, o->out, o->keep);
    if (o->refused_stream >= 0) return failed_with(o, 0, HEADER_FAILURE);
    o->out->pb = io;
    AVDictionary *header_options = nullptr;
    const bool keys = o->choices.metadata_keys;
    int ret = muxer_header_options(o->out->oformat, o->choices, &header_options);
    if (ret >= 0 && keys) ret = leave_out_tags(o->out, BRAND_TAGS);
    if (o->choices.bitexact) o->out->flags |= AVFMT_FLAG_BITEXACT;
    if (ret >= 0) ret = avformat_init_output(o->out, &header_options);
    if (ret >= 0) ret = restore_encoder_tag(o->out, o->in, o->options, o->choices.bitexact && !keys);
    if (ret >= 0) ret = avformat_write_header(o->out, nullptr);
    // The muxer has read the creation time into its movie header.
    if (ret >= 0 && keys) ret = leave_out_tags(o->out, CREATION_TAGS);
    av_dict_free(&header_options);
    if (ret >= 0) return nullptr;
    // A refused stream comes back as a bare EINVAL: the stream is the reason.
    o->refused_stream = find_refused_stream(o->in, o->out, o->options, o->keep);
    return failed_with(o, o->refused_stream >= 0 ? 0 : output_write_error(o->out, ret), HEADER_FAILURE);
}

int output_write_error(const AVFormatContext *out, int ret) {
    const AVIOContext *pb = out ? out->pb : nullptr;
    return pb && pb->error < 0 ? pb->error : ret;
}

void output_setup_release(output_setup *o) {
    if (o->out) {
        o->out->pb = nullptr; // the caller's I/O
        avformat_free_context(o->out);
        o->out = nullptr;
    }
    av_freep(&o->keep);
    av_freep(&o->out_index);
}
