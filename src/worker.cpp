// The worker: copies every non-audio stream of one job's input into its
// output, packet for packet, keeping the slot's progress fields current. A
// job runs as steps over one context (open the input, set up the output,
// copy the packets, finish the output), each step returning its failure
// text, and one release at the end.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "media_input.h"
#include "muxer_options.h"
#include "output_file.h"
#include "output_streams.h"
#include "packet_timing.h"
#include "session.h"
#include "stream_trials.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

constexpr AVRational MILLISECONDS{1, 1000};
constexpr int MUX_MAX_DELAY_US = 700000;

// What the copy knows of one input stream.
struct input_stream {
    int32_t out_index; // the output stream it is copied to, or -1
    bool started;      // a packet of it reached the muxer
    stream_timing timing;
};

struct copy_job {
    session *s;
    AVFormatContext *in;
    AVFormatContext *out;
    AVPacket *pkt;
    input_stream *streams; // one per input stream
    bool *keep;            // one per input stream: copied, not audio or left out
    input_timing timing;
    output_file file;
    int64_t processed_ms;
    int64_t packets;
    int reason; // the AVERROR behind a failure, 0 for none
};

// Keeps the code of a failed FFmpeg or system call as the failure's reason
// and returns the failure text.
const char *failed_with(copy_job *job, int code, const char *failure) {
    job->reason = code;
    return failure;
}

// The error of a failed write: the output I/O's own where it has one (the
// system's, such as ENOSPC), else what the call returned.
int write_error(const copy_job *job, int ret) {
    const AVIOContext *pb = job->out ? job->out->pb : nullptr;
    return pb && pb->error < 0 ? pb->error : ret;
}

const char *open_input(copy_job *job) {
    session *s = job->s;
    job->pkt = av_packet_alloc();
    if (!job->pkt) return failed_with(job, AVERROR(ENOMEM), "oom");
    int ret = open_input_fd(&job->in, s->in_fd, s->in_path);
    if (ret < 0) return failed_with(job, ret, "cannot open input");
    ret = avformat_find_stream_info(job->in, nullptr);
    if (ret < 0) return failed_with(job, ret, "no stream info");
    store_relaxed(s->total_ms, container_duration_ms(job->in->duration));

    const unsigned count = job->in->nb_streams;
    // av_calloc of zero entries may give null, which is not a failure here.
    job->streams = static_cast<input_stream *>(av_calloc(count ? count : 1, sizeof *job->streams));
    job->keep = static_cast<bool *>(av_calloc(count ? count : 1, sizeof *job->keep));
    if (!job->streams || !job->keep) return failed_with(job, AVERROR(ENOMEM), "oom");
    for (unsigned i = 0; i < count; ++i) {
        job->keep[i] = is_kept_stream(job->in->streams[i]);
        job->streams[i].out_index = -1;
        stream_timing_init(&job->streams[i].timing);
    }
    // AVI and MPEG program streams (DVD VOBs) leave the pts of reordered
    // video unset, which Matroska and MP4 cannot store; the demuxer can give
    // it from the dts of the packets that follow.
    job->in->flags |= AVFMT_FLAG_GENPTS;
    return nullptr;
}

// Publishes the streams left out: the indexes first, then their count with
// release ordering, so a report that sees the count sees the indexes.
void publish_dropped(session *s, int32_t count) {
    std::atomic_ref<int32_t>(s->dropped_count).store(count, std::memory_order_release);
}

const char *add_output_streams(copy_job *job) {
    const uint32_t options = job->s->options;
    for (unsigned i = 0; i < job->in->nb_streams; ++i) {
        if (!job->keep[i]) continue;
        const int ret = add_copied_stream(job->out, job->in->streams[i], options);
        if (ret < 0) return failed_with(job, ret, "param copy failed");
        job->streams[i].out_index = static_cast<int32_t>(job->out->nb_streams - 1);
    }
    mark_default_streams(job->out);
    if ((options & HUSHREEL_KEEP_METADATA) && copy_container_metadata(job->out, job->in) < 0)
        return failed_with(job, AVERROR(ENOMEM), "oom");
    return nullptr;
}

// Writes the output's header with the options the job gives its muxer.
int write_header(AVFormatContext *out) {
    AVDictionary *options = nullptr;
    int ret = muxer_header_options(out->oformat, &options);
    if (ret >= 0) ret = avformat_write_header(out, &options);
    av_dict_free(&options);
    return ret;
}

// Opens the output in the folder that the start resolved, by the file name
// the caller gave, whatever the working directory is now.
int open_output(copy_job *job) {
    const session *s = job->s;
    if (s->out_folder_fd < 0) return s->out_folder_error;
    char folder[PATH_MAX];
    const char *name = split_folder(s->out_path, folder);
    char path[PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", s->out_folder_fd, name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return AVERROR(ENAMETOOLONG);
    return output_file_open(&job->file, path);
}

const char *set_up_output(copy_job *job) {
    session *s = job->s;
    int ret = avformat_alloc_output_context2(&job->out, nullptr, nullptr, s->out_path);
    // No container for the name: the bare EINVAL says nothing more.
    if (ret < 0 || !job->out) return "cannot create output";
    if (s->options & HUSHREEL_DROP_UNSTORABLE) {
        const int32_t dropped =
            leave_out_unstorable(job->in, job->out, s->options, job->keep, s->dropped_streams, MAX_DROPPED_LISTED);
        publish_dropped(s, dropped);
    }
    // Where the copy starts depends on which streams it keeps.
    discard_left_out(job->in, job->keep);
    input_timing_init(&job->timing, job->in);
    // The multiplex delay a stream copy by FFmpeg's tool gives MPEG-TS and
    // MPEG-PS outputs, so their timestamps start where its copies do.
    job->out->max_delay = MUX_MAX_DELAY_US;
    const char *failure = add_output_streams(job);
    if (failure) return failure;
    ret = open_output(job);
    if (ret < 0) return failed_with(job, ret, "cannot open output file");
    job->out->pb = job->file.io;
    ret = write_header(job->out);
    if (ret < 0) {
        // A refused stream comes back as a bare EINVAL: the stream is the reason.
        s->refused_stream = find_refused_stream(job->in, job->out, s->options, job->keep);
        return failed_with(job, s->refused_stream >= 0 ? 0 : write_error(job, ret), "write header failed");
    }
    return nullptr;
}

// The end of the input, as opposed to a failure to read it: end of file
// with no error on the I/O, or data cut off at the very end of the file.
bool is_end_of_input(const AVFormatContext *in, int ret) {
    const AVIOContext *pb = in->pb;
    if (ret == AVERROR_EOF) return pb == nullptr || pb->error == 0;
    if (ret == AVERROR_INVALIDDATA) return pb != nullptr && pb->eof_reached != 0 && pb->error == 0;
    return false;
}

void record_progress(copy_job *job, const AVStream *ist, const AVPacket *pkt) {
    store_relaxed(job->s->packets, ++job->packets);
    if (pkt->pts == AV_NOPTS_VALUE) return;
    const int64_t pts_ms = av_rescale_q(pkt->pts, ist->time_base, MILLISECONDS);
    if (pts_ms <= job->processed_ms) return;
    job->processed_ms = pts_ms;
    store_relaxed(job->s->processed_ms, pts_ms);
}

// Times one packet and hands it to the muxer; a packet before its stream's
// first keyframe cannot be decoded and is left out, as a stream copy does.
const char *write_packet(copy_job *job, input_stream *stream, const AVStream *ist) {
    AVPacket *pkt = job->pkt;
    time_input_packet(&job->timing, &stream->timing, job->in, ist, pkt);
    if (!stream->started && !(pkt->flags & AV_PKT_FLAG_KEY)) return nullptr;
    stream->started = true;
    record_progress(job, ist, pkt);
    const AVStream *ost = job->out->streams[stream->out_index];
    av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
    mend_for_muxer(&stream->timing, job->out->oformat, ost->codecpar, pkt);
    pkt->stream_index = stream->out_index;
    pkt->pos = -1;
    const int ret = av_interleaved_write_frame(job->out, pkt);
    return ret < 0 ? failed_with(job, write_error(job, ret), "write frame failed") : nullptr;
}

// Copies until the input ends. A cancel request is looked at after every
// packet read and stops the copy with *cancelled set.
const char *copy_packets(copy_job *job, bool *cancelled) {
    AVPacket *pkt = job->pkt;
    for (;;) {
        const int ret = av_read_frame(job->in, pkt);
        if (ret < 0) {
            if (is_end_of_input(job->in, ret)) return nullptr;
            const AVIOContext *pb = job->in->pb;
            return failed_with(job, pb && pb->error < 0 ? pb->error : ret, "read failed");
        }
        if (load_relaxed(job->s->cancel_requested)) {
            av_packet_unref(pkt);
            *cancelled = true;
            return nullptr;
        }
        const int index = pkt->stream_index;
        const char *failure = nullptr;
        if (index >= 0 && static_cast<unsigned>(index) < job->in->nb_streams && job->streams[index].out_index >= 0)
            failure = write_packet(job, &job->streams[index], job->in->streams[index]);
        av_packet_unref(pkt);
        if (failure) return failure;
    }
}

// The trailer holds the index of some containers (MP4's moov): a file whose
// trailer or close failed is not complete.
const char *finish_output(copy_job *job) {
    session *s = job->s;
    int ret = av_write_trailer(job->out);
    if (ret < 0) return failed_with(job, write_error(job, ret), "write trailer failed");
    job->out->pb = nullptr;
    ret = output_file_close(&job->file);
    if (ret < 0) return failed_with(job, ret, "cannot close output");
    commit_step failed = commit_step::none;
    ret = output_file_commit(&job->file, (s->options & HUSHREEL_DURABLE) != 0, &failed);
    switch (failed) {
        case commit_step::none: return nullptr;
        case commit_step::flush_file: return failed_with(job, ret, "cannot flush output");
        case commit_step::rename: return failed_with(job, ret, "cannot rename output");
        case commit_step::flush_folder:
            // The one failure that leaves the new output in place.
            s->output_left = true;
            return failed_with(job, ret, "output in place, folder not flushed");
    }
    return nullptr;
}

void release(copy_job *job) {
    if (job->out) {
        job->out->pb = nullptr; // our own I/O, released by output_file_discard
        avformat_free_context(job->out);
    }
    output_file_discard(&job->file);
    close_input(&job->in);
    av_free(job->streams);
    av_free(job->keep);
    av_packet_free(&job->pkt);
    session *s = job->s;
    if (s->in_fd >= 0) (void)close(s->in_fd);
    if (s->out_folder_fd >= 0) (void)close(s->out_folder_fd);
    s->in_fd = -1;
    s->out_folder_fd = -1;
}

} // namespace

void mute_thread(session *s) {
    store_state(s, STATE_RUNNING);
    const int64_t start_us = av_gettime();
    copy_job job{};
    job.s = s;
    output_file_init(&job.file);
    bool cancelled = false;

    const char *failure = open_input(&job);
    if (!failure) failure = set_up_output(&job);
    if (!failure) failure = copy_packets(&job, &cancelled);
    if (!failure && !cancelled) failure = finish_output(&job);

    int32_t final_state = STATE_FAILED;
    if (failure) {
        std::snprintf(s->error, sizeof s->error, "%s", failure);
        s->failure_code = job.reason;
    } else if (cancelled) {
        final_state = STATE_CANCELLED;
    } else {
        store_relaxed(s->out_size_bytes, job.file.size);
        store_relaxed(s->elapsed_ms, (av_gettime() - start_us) / 1000);
        final_state = STATE_DONE;
    }
    release(&job);
    store_state(s, final_state);
}
