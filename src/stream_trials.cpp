#include "stream_trials.h"

#include <cstddef>

#include "output_streams.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

namespace {

// A refused trial is an answer, not a fault to show: a trial context logs
// this many levels below what it says, past AV_LOG_TRACE, where neither
// FFmpeg's own log callback nor a caller's filter by level prints it. The
// library sets no log level or callback of its own; the shift rides on the
// context's class, through a field that muxers do not read.
constexpr int QUIET_LEVEL_SHIFT = 2 * AV_LOG_TRACE;

const AVClass *quiet_format_class() {
    static AVClass storage;
    static const AVClass *const quiet = quiet_class(avformat_get_class(), &storage);
    return quiet;
}

// A picture shown as a video stream of one frame (cover art) is not played
// video: it may be left out, and is tried with the video as other streams are.
bool is_cover_picture(const AVStream *st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->disposition == AV_DISPOSITION_ATTACHED_PIC;
}

bool is_video(const AVFormatContext *in, unsigned i) {
    const AVStream *st = in->streams[i];
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_cover_picture(st);
}

// The MOV and 3GP muxers take a cover picture and write it nowhere: the
// family's muxers store one only in an iTunes list (MP4's "covr"), which
// these files do not have.
bool loses_cover_pictures(const AVOutputFormat *format) {
    return av_match_name(format->name, "mov,3gp,3g2") != 0;
}

// The streams of a trial for the kept input stream `subject`: a video stream
// alone, any other together with every kept video stream (a timecode track
// needs its video); with subject -1, the kept video alone.
bool in_trial(const AVFormatContext *in, const bool *keep, int32_t subject, unsigned i) {
    if (!keep[i]) return false;
    if (subject >= 0 && is_video(in, static_cast<unsigned>(subject))) return i == static_cast<unsigned>(subject);
    return is_video(in, i) || static_cast<int32_t>(i) == subject;
}

// Writes a trial header into memory on a throwaway context, carrying each
// stream exactly as the real output will (codec tag, frame rate: without it
// a MOV timecode track passes the header and fails at the trailer).
bool container_accepts(const AVFormatContext *in, const AVFormatContext *out, uint32_t options, const bool *keep,
                       int32_t subject) {
    if (subject >= 0 && is_cover_picture(in->streams[subject]) && loses_cover_pictures(out->oformat)) return false;
    AVFormatContext *trial = nullptr;
    // The name is only read: nothing is opened by it.
    if (avformat_alloc_output_context2(&trial, out->oformat, nullptr, out->url) < 0 || !trial) return false;
    trial->av_class = quiet_format_class();
    trial->seek2any = QUIET_LEVEL_SHIFT;
    bool accepted = false;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in_trial(in, keep, subject, i) && add_copied_stream(trial, in->streams[i], options) < 0) goto end;
    // Seekable, as MOV's header needs.
    if (avio_open_dyn_buf(&trial->pb) < 0) goto end;
    accepted = avformat_write_header(trial, nullptr) >= 0;

end:
    AVIOContext *pb = trial->pb;
    avformat_free_context(trial);
    if (pb) {
        uint8_t *bytes = nullptr;
        (void)avio_close_dyn_buf(pb, &bytes);
        av_free(bytes);
    }
    return accepted;
}

} // namespace

const AVClass *quiet_class(const AVClass *base, AVClass *storage) {
    if (base->version > LIBAVUTIL_VERSION_INT) return base;
    *storage = *base;
    storage->version = LIBAVUTIL_VERSION_INT;
    storage->log_level_offset_offset = offsetof(AVFormatContext, seek2any);
    return storage;
}

int32_t leave_out_unstorable(const AVFormatContext *in, const AVFormatContext *out, uint32_t options, bool *keep,
                             int32_t *dropped, int32_t cap) {
    bool has_candidate = false;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        has_candidate = has_candidate || (keep[i] && !is_video(in, i));
    if (!has_candidate || !container_accepts(in, out, options, keep, -1)) return 0;
    int32_t count = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (!keep[i] || is_video(in, i)) continue;
        if (container_accepts(in, out, options, keep, static_cast<int32_t>(i))) continue;
        keep[i] = false;
        if (count < cap) dropped[count] = static_cast<int32_t>(i);
        ++count;
    }
    return count;
}

int32_t find_lost_stream(const AVFormatContext *in, const AVFormatContext *out, const bool *keep) {
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (keep[i] && is_cover_picture(in->streams[i]) && loses_cover_pictures(out->oformat))
            return static_cast<int32_t>(i);
    return -1;
}

int32_t find_refused_stream(const AVFormatContext *in, const AVFormatContext *out, uint32_t options, const bool *keep) {
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (keep[i] && !container_accepts(in, out, options, keep, static_cast<int32_t>(i)))
            return static_cast<int32_t>(i);
    return -1;
}
