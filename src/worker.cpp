// The worker: copies every non-audio stream of one job's input into its
// output, packet for packet (a remux) or by editing its boxes (a plan the
// start made), keeping the slot's progress fields current. A job runs as
// steps over one context (take the input, set up the output, copy the
// packets, finish the output; or copy by boxes, finish the output), each
// step returning its failure text, and one release at the end.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "box_copy.h"
#include "copy_verify.h"
#include "error_texts.h"
#include "files.h"
#include "media_input.h"
#include "output_file.h"
#include "output_setup.h"
#include "output_streams.h"
#include "packet_timing.h"
#include "session.h"
#include "start_checks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

constexpr AVRational MILLISECONDS{1, 1000};

// What the copy knows of one input stream.
struct input_stream {
    bool started; // a packet of it reached the muxer
    stream_timing timing;
};

struct copy_job {
    session *s;
    AVFormatContext *in;
    output_setup output; // the output context and which stream goes where
    AVPacket *pkt;
    input_stream *streams; // one per input stream
    input_timing timing;
    output_file file;
    copy_record record;  // HUSHREEL_VERIFY: what was written, for the read-back
    packet_mark **marks; // and per sample of a copy by boxes, its mark there
    bool verifying;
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

// A write or seek of the output that failed during the step just done, even
// where the muxer went on as if it had not: MP4's trailer ignores a failed
// seek back to its header and writes the index in the wrong place.
const char *output_io_failure(copy_job *job, const char *step) {
    const int error = output_file_error(&job->file);
    return error < 0 ? failed_with(job, error, step) : nullptr;
}

const char *take_input(copy_job *job) {
    session *s = job->s;
    // The start read the stream info: the copy goes on from there, as
    // FFmpeg's own tool reads an input once.
    job->in = s->input;
    s->input = nullptr;
    job->pkt = av_packet_alloc();
    if (!job->pkt) return failed_with(job, AVERROR(ENOMEM), OUT_OF_MEMORY);
    store_relaxed(s->total_ms, container_duration_ms(job->in->duration));

    const unsigned count = job->in->nb_streams;
    // av_calloc of zero entries may give null, which is not a failure here.
    job->streams = static_cast<input_stream *>(av_calloc(count ? count : 1, sizeof *job->streams));
    if (!job->streams) return failed_with(job, AVERROR(ENOMEM), OUT_OF_MEMORY);
    const int ret = output_setup_init(&job->output, job->in, s->in_fd, s->options, s->dropped_streams);
    if (ret < 0) return failed_with(job, ret, OUT_OF_MEMORY);
    for (unsigned i = 0; i < count; ++i)
        stream_timing_init(&job->streams[i].timing);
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

// The job's temporary file in the folder that the start resolved.
const char *open_output(copy_job *job) {
    const session *s = job->s;
    // The output is the input less its audio: the input's size bounds it.
    const int ret = output_file_open(&job->file, &s->out_place, s->in_size_bytes);
    return ret < 0 ? failed_with(job, ret, OUTPUT_FILE_FAILURE) : nullptr;
}

const char *set_up_output(copy_job *job) {
    session *s = job->s;
    output_setup *o = &job->output;
    const char *failure = output_setup_choose_streams(o, s->out_path);
    publish_dropped(s, o->dropped_count);
    if (failure) return failed_with(job, o->reason, failure);
    // Where the copy starts depends on which streams it keeps.
    discard_left_out(job->in, o->keep);
    input_timing_init(&job->timing, job->in);
    failure = output_setup_add_streams(o);
    if (failure) return failed_with(job, o->reason, failure);
    failure = open_output(job);
    if (failure) return failure;
    // A muxer's second pass reads back this file, never whatever is at the
    // output's name, which libavformat's own io_open would open.
    output_file_allow_read_back(&job->file, o->out);
    failure = output_setup_write_header(o, job->file.io);
    s->refused_stream = o->refused_stream;
    s->refused_codec = refused_codec_name(o);
    s->refused_format = o->out->oformat->name;
    if (failure) return failed_with(job, o->reason, failure);
    failure = output_io_failure(job, HEADER_FAILURE);
    if (failure) return failure;
    job->verifying = (s->options & HUSHREEL_VERIFY) != 0;
    const int ret = job->verifying ? start_copy_record(&job->record, o) : 0;
    return ret < 0 ? failed_with(job, ret, OUT_OF_MEMORY) : nullptr;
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
const char *write_packet(copy_job *job, input_stream *stream, const AVStream *ist, int32_t out_index) {
    AVPacket *pkt = job->pkt;
    time_input_packet(&job->timing, &stream->timing, job->in, ist, pkt);
    if (!stream->started && !(pkt->flags & AV_PKT_FLAG_KEY)) return nullptr;
    stream->started = true;
    record_progress(job, ist, pkt);
    AVFormatContext *out = job->output.out;
    const AVStream *ost = out->streams[out_index];
    // A picture stored as an attachment went into the header with its bytes.
    if (ost->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT) return nullptr;
    av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
    mend_for_muxer(&stream->timing, out->oformat, ost->codecpar, pkt);
    pkt->stream_index = out_index;
    pkt->pos = -1;
    if (job->verifying && copy_record_add(&job->record, out_index, pkt) < 0)
        return failed_with(job, AVERROR(ENOMEM), OUT_OF_MEMORY);
    const int ret = av_interleaved_write_frame(out, pkt);
    if (ret < 0) return failed_with(job, output_write_error(out, ret), PACKET_WRITE_FAILURE);
    return output_io_failure(job, PACKET_WRITE_FAILURE);
}

// A part of the input (a playlist's segment) that could not be opened: the
// demuxer skips it and goes on, and would end as if the input were whole.
const char *part_failure(copy_job *job) {
    session *s = job->s;
    if (s->parts.error == 0) return nullptr;
    s->failed_on_part = true;
    return failed_with(job, s->parts.error, READ_FAILURE);
}

// Copies until the input ends. A cancel request is looked at after every
// packet read and stops the copy with *cancelled set.
const char *copy_packets(copy_job *job, bool *cancelled) {
    AVPacket *pkt = job->pkt;
    for (;;) {
        const int ret = av_read_frame(job->in, pkt);
        const char *failure = part_failure(job);
        if (failure) {
            av_packet_unref(pkt);
            return failure;
        }
        if (ret < 0) {
            if (is_end_of_input(job->in, ret)) return nullptr;
            const AVIOContext *pb = job->in->pb;
            return failed_with(job, pb && pb->error < 0 ? pb->error : ret, READ_FAILURE);
        }
        if (load_relaxed(job->s->cancel_requested)) {
            av_packet_unref(pkt);
            *cancelled = true;
            return nullptr;
        }
        const int index = pkt->stream_index;
        if (index >= 0 && static_cast<unsigned>(index) < job->in->nb_streams && job->output.out_index[index] >= 0)
            failure = write_packet(job, &job->streams[index], job->in->streams[index], job->output.out_index[index]);
        av_packet_unref(pkt);
        if (failure) return failure;
    }
}

// The copy by boxes. The start's look at the input is closed first: its
// index of a long file can take hundreds of MB, and the plan holds what the
// copy needs.
const char *copy_by_boxes(copy_job *job, bool *cancelled) {
    session *s = job->s;
    store_relaxed(s->total_ms, container_duration_ms(s->input->duration));
    job->verifying = (s->options & HUSHREEL_VERIFY) != 0;
    int ret = job->verifying ? start_box_record(&job->record, s->box, s->input, &job->marks) : 0;
    close_input(&s->input);
    publish_dropped(s, 0);
    if (ret < 0) return failed_with(job, ret, OUT_OF_MEMORY);
    const char *failure = open_output(job);
    if (failure) return failure;
    box_copy c{s, s->box, s->in_fd, job->file.fd, 0, 0, false, 0, job->marks, &job->record};
    failure = copy_box_bytes(&c);
    job->packets = c.packets;
    *cancelled = c.cancelled;
    return failure ? failed_with(job, c.reason, failure) : nullptr;
}

// With HUSHREEL_FAIL_EMPTY, an output without a single packet is no copy:
// it fails before it replaces anything.
const char *check_copied(const copy_job *job) {
    const bool empty_fails = (job->s->options & HUSHREEL_FAIL_EMPTY) != 0;
    return empty_fails && job->packets == 0 ? NO_PACKET_COPIED : nullptr;
}

// The trailer holds the index of some containers (MP4's moov): a file whose
// trailer or close failed is not complete. A copy by boxes has no muxer.
const char *finish_output(copy_job *job) {
    session *s = job->s;
    AVFormatContext *out = job->output.out;
    if (out) {
        int ret = av_write_trailer(out);
        // A read back that failed (fast start's second pass) leaves a file
        // half moved, whatever the muxer makes of it.
        if (ret >= 0 && job->file.read_error < 0) ret = job->file.read_error;
        if (ret < 0) return failed_with(job, output_write_error(out, ret), TRAILER_FAILURE);
        const char *failure = output_io_failure(job, TRAILER_FAILURE);
        if (failure) return failure;
        out->pb = nullptr;
    }
    int ret = output_file_close(&job->file);
    if (ret < 0) return failed_with(job, ret, CLOSE_FAILURE);
    // Read back before the file is named, so that a copy that differs
    // replaces nothing.
    if (job->verifying) {
        const char *failure = verify_copy(s, &job->record, job->file.fd, &job->reason);
        if (failure) return failure;
    }
    commit_step failed = commit_step::none;
    ret = output_file_commit(&job->file, (s->options & HUSHREEL_DURABLE) != 0, &failed);
    switch (failed) {
        case commit_step::none: return nullptr;
        case commit_step::close: return failed_with(job, ret, CLOSE_FAILURE);
        case commit_step::flush_file: return failed_with(job, ret, FILE_FLUSH_FAILURE);
        case commit_step::rename: return failed_with(job, ret, RENAME_FAILURE);
        case commit_step::flush_folder:
            // The one failure that leaves the new output in place.
            s->output_left = true;
            return failed_with(job, ret, FOLDER_FLUSH_FAILURE);
    }
    return nullptr;
}

void release(copy_job *job) {
    output_setup_release(&job->output); // before its I/O, which output_file_discard releases
    output_file_discard(&job->file);
    copy_record_release(&job->record);
    av_free(job->marks);
    close_input(&job->in);
    av_free(job->streams);
    av_packet_free(&job->pkt);
    session *s = job->s;
    close_input(&s->input);
    release_box_plan(&s->box);
    if (s->in_fd >= 0) (void)close(s->in_fd);
    s->in_fd = -1;
    input_parts_release(&s->parts);
}

} // namespace

void mute_thread(session *s) {
    store_state(s, STATE_RUNNING);
    const int64_t start_us = av_gettime();
    copy_job job{};
    job.s = s;
    output_file_init(&job.file);
    bool cancelled = false;

    const char *failure = nullptr;
    if (s->box) {
        failure = copy_by_boxes(&job, &cancelled);
    } else {
        failure = take_input(&job);
        if (!failure) failure = set_up_output(&job);
        if (!failure) failure = copy_packets(&job, &cancelled);
    }
    if (!failure && !cancelled) failure = check_copied(&job);
    if (!failure && !cancelled) failure = finish_output(&job);

    int32_t final_state = STATE_FAILED;
    if (failure) {
        std::snprintf(s->error, sizeof s->error, "%s", failure);
        s->failure_code = job.reason;
    } else if (cancelled) {
        final_state = STATE_CANCELLED;
    } else {
        store_relaxed(s->parts_size_bytes, s->parts.opened_bytes);
        store_relaxed(s->out_size_bytes, job.file.size);
        store_relaxed(s->elapsed_ms, (av_gettime() - start_us) / 1000);
        final_state = STATE_DONE;
    }
    release(&job);
    store_state(s, final_state);
}
