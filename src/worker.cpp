// The worker: copies every non-audio stream of one job's input into its
// output, packet for packet, keeping the slot's progress fields current.
#include <climits>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "media_input.h"
#include "output_file.h"
#include "session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace {

constexpr AVRational MILLISECONDS{1, 1000};

// Before FFmpeg 6.1 a stream's side data (display matrix, HDR mastering and
// light level) lives on the AVStream, where avcodec_parameters_copy does not
// reach it; from 6.1 on it lives in codecpar and is copied with it.
int copy_stream_side_data(const AVStream *in, AVStream *out) {
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(60, 15, 100)
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData &sd = in->side_data[i];
        uint8_t *copy = av_stream_new_side_data(out, sd.type, sd.size);
        if (!copy) return AVERROR(ENOMEM);
        memcpy(copy, sd.data, sd.size);
    }
#else
    (void)in;
    (void)out;
#endif
    return 0;
}

// Output streams for every input stream that is not audio, in input order;
// map[i] is the output index of input stream i, or -1 for a dropped stream.
// A dropped stream is also discarded in the demuxer, which then passes over
// its packets without reading or allocating them (in an MP4 with two audio
// tracks, most of the packets); any that still arrive are skipped by the map.
const char *add_output_streams(AVFormatContext *in, AVFormatContext *out, int32_t *map) {
    int32_t next = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream *ist = in->streams[i];
        if (ist->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            map[i] = -1;
            ist->discard = AVDISCARD_ALL;
            continue;
        }
        AVStream *ost = avformat_new_stream(out, nullptr);
        if (!ost) return "new stream failed";
        if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0) return "param copy failed";
        if (copy_stream_side_data(ist, ost) < 0) return "param copy failed";
        ost->codecpar->codec_tag = 0;
        ost->time_base = ist->time_base;
        map[i] = next++;
    }
    return nullptr;
}

// A muxer with AVFMT_NOFILE opens its own files by the output's name: make it
// open local files only, whatever the name looks like.
bool restrict_muxer_to_local_files(AVFormatContext *out, const char *out_path) {
    char url[PATH_MAX + 8];
    if (!local_file_url(out_path, url, sizeof url)) return false;
    char *copy = av_strdup(url);
    if (!copy) return false;
    av_free(out->url);
    out->url = copy;
    return av_opt_set(out, "protocol_whitelist", "file", 0) >= 0;
}

// A muxer with AVFMT_NOFILE opens its files itself. Its opens of the output's
// own name go to the job's temporary file instead, which is renamed onto the
// output path only when the job is done, as for every other muxer.
struct main_file_redirect {
    int (*io_open)(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options);
    const AVFormatContext *owner; // nested muxers' contexts may carry the callback too
    char temp_url[PATH_MAX + 8];
    bool opened;
};

int open_redirected(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options) {
    auto *redirect = static_cast<main_file_redirect *>(s->opaque);
    if (s == redirect->owner && (flags & AVIO_FLAG_WRITE) && std::strcmp(url, s->url) == 0) {
        redirect->opened = true;
        url = redirect->temp_url;
    }
    return redirect->io_open(s, pb, url, flags, options);
}

bool redirect_main_file(AVFormatContext *out, output_file *file, const char *out_path, main_file_redirect *redirect) {
    if (output_file_reserve(file, out_path) < 0) return false;
    if (!local_file_url(file->temp_path, redirect->temp_url, sizeof redirect->temp_url)) return false;
    redirect->io_open = out->io_open;
    redirect->owner = out;
    redirect->opened = false;
    out->opaque = redirect;
    out->io_open = open_redirected;
    return true;
}

} // namespace

void mute_thread(session *s) {
    store_state(s, STATE_RUNNING);
    const int64_t start_us = av_gettime();
    const bool out_existed = path_exists(s->out_path);

    AVFormatContext *in = nullptr;
    AVFormatContext *out = nullptr;
    int32_t *stream_map = nullptr;
    unsigned map_size = 0;
    AVPacket *pkt = nullptr;
    output_file file;
    output_file_init(&file);
    bool muxer_owns_files = false; // AVFMT_NOFILE: the muxer writes out_path itself
    main_file_redirect redirect{};
    const char *failure = nullptr;
    int32_t final_state = STATE_FAILED;
    int64_t processed_ms = 0;
    int64_t packets = 0;

    pkt = av_packet_alloc();
    if (!pkt) {
        failure = "oom";
        goto end;
    }
    if (open_local_input(&in, s->in_path) < 0) {
        failure = "cannot open input";
        goto end;
    }
    if (avformat_find_stream_info(in, nullptr) < 0) {
        failure = "no stream info";
        goto end;
    }
    store_relaxed(s->total_ms, container_duration_ms(in->duration));

    if (avformat_alloc_output_context2(&out, nullptr, nullptr, s->out_path) < 0 || !out) {
        failure = "cannot create output";
        goto end;
    }
    map_size = in->nb_streams;
    // av_calloc of zero entries may give null, which is not a failure here.
    stream_map = static_cast<int32_t *>(av_calloc(map_size ? map_size : 1, sizeof *stream_map));
    if (!stream_map) {
        failure = "oom";
        goto end;
    }
    failure = add_output_streams(in, out, stream_map);
    if (failure) goto end;

    if (out->oformat->flags & AVFMT_NOFILE) {
        muxer_owns_files = true;
        if (!restrict_muxer_to_local_files(out, s->out_path)) {
            failure = "cannot create output";
            goto end;
        }
        if (!redirect_main_file(out, &file, s->out_path, &redirect)) {
            failure = "cannot open output file";
            goto end;
        }
    } else {
        if (output_file_open(&file, s->out_path) < 0) {
            failure = "cannot open output file";
            goto end;
        }
        out->pb = file.io;
    }
    if (avformat_write_header(out, nullptr) < 0) {
        failure = "write header failed";
        goto end;
    }

    // A negative read, end of input or read error alike, ends the copy: what
    // was read so far is kept.
    while (av_read_frame(in, pkt) >= 0) {
        if (load_relaxed(s->cancel_requested)) {
            av_packet_unref(pkt);
            final_state = STATE_CANCELLED;
            goto end;
        }
        const int index = pkt->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= map_size || stream_map[index] < 0) {
            av_packet_unref(pkt);
            continue;
        }
        const AVStream *ist = in->streams[index];
        const AVStream *ost = out->streams[stream_map[index]];
        if (pkt->pts != AV_NOPTS_VALUE) {
            const int64_t pts_ms = av_rescale_q(pkt->pts, ist->time_base, MILLISECONDS);
            if (pts_ms > processed_ms) {
                processed_ms = pts_ms;
                store_relaxed(s->processed_ms, processed_ms);
            }
        }
        av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
        pkt->stream_index = stream_map[index];
        pkt->pos = -1;
        store_relaxed(s->packets, ++packets);
        if (av_interleaved_write_frame(out, pkt) < 0) {
            av_packet_unref(pkt);
            failure = "write frame failed";
            goto end;
        }
        av_packet_unref(pkt);
    }

    // The trailer holds the index of some containers (MP4's moov): a file
    // whose trailer or close failed is not complete.
    if (av_write_trailer(out) < 0) {
        failure = "write trailer failed";
        goto end;
    }
    if (!muxer_owns_files) {
        out->pb = nullptr;
        if (output_file_close(&file) < 0) {
            failure = "cannot close output";
            goto end;
        }
        if (output_file_commit(&file, (s->options & HUSHREEL_DURABLE) != 0) < 0) {
            failure = "cannot rename output";
            goto end;
        }
    } else if (redirect.opened && output_file_commit(&file, (s->options & HUSHREEL_DURABLE) != 0) < 0) {
        failure = "cannot rename output";
        goto end;
    }
    store_relaxed(s->out_size_bytes, file_size(s->out_path));
    store_relaxed(s->elapsed_ms, (av_gettime() - start_us) / 1000);
    final_state = STATE_DONE;

end:
    if (failure) std::snprintf(s->error, sizeof s->error, "%s", failure);
    if (out) {
        out->pb = nullptr; // our own I/O, released by output_file_discard
        avformat_free_context(out);
    }
    output_file_discard(&file);
    avformat_close_input(&in);
    av_free(stream_map);
    av_packet_free(&pkt);
    if (final_state != STATE_DONE && muxer_owns_files && !out_existed) (void)std::remove(s->out_path);
    store_state(s, final_state);
}
