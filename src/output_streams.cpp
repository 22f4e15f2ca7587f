#include "output_streams.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hushreel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

constexpr AVRational MICROSECONDS{1, AV_TIME_BASE};

// Tags that name the program that wrote the input, not the video.
constexpr const char *WRITER_TAGS[] = {"company_name", "product_name", "product_version"};

// Tags without which an attachment cannot be written (Matroska refuses it).
constexpr const char *ATTACHMENT_TAGS[] = {"filename", "mimetype"};

// Before FFmpeg 6.1 a stream's side data (display matrix, HDR mastering and
// light level) lives on the AVStream, where avcodec_parameters_copy does not
// reach it; from 6.1 on it lives in codecpar and is copied with it.
int copy_stream_side_data(const AVStream *in, AVStream *out) {
#if LIBAVFORMAT_VERSION_INT < AV_VERSION_INT(60, 15, 100)
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData &sd = in->side_data[i];
        uint8_t *copy = av_stream_new_side_data(out, sd.type, sd.size);
        if (!copy) return AVERROR(ENOMEM);
        std::memcpy(copy, sd.data, sd.size);
    }
#else
    (void)in;
    (void)out;
#endif
    return 0;
}

// The input's codec tag, where the output format takes it for this codec:
// it has no tag table, or its table maps the tag back to the same codec, or
// it has no tag at all for the codec. Otherwise 0, for the muxer to choose.
// Clearing it always would turn HEVC "hvc1" into "hev1", which Apple's
// players refuse, and leave a MOV timecode track without its "tmcd".
uint32_t accepted_codec_tag(const AVOutputFormat *format, const AVCodecParameters *par) {
    if (!format->codec_tag) return par->codec_tag;
    if (av_codec_get_id(format->codec_tag, par->codec_tag) == par->codec_id) return par->codec_tag;
    unsigned int tag = 0;
    if (!av_codec_get_tag2(format->codec_tag, par->codec_id, &tag)) return par->codec_tag;
    return 0;
}

int copy_stream_tags(AVStream *ost, const AVStream *ist, uint32_t options) {
    if (options & HUSHREEL_KEEP_METADATA) return av_dict_copy(&ost->metadata, ist->metadata, 0);
    if (ost->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) return 0;
    for (const char *key : ATTACHMENT_TAGS) {
        const AVDictionaryEntry *tag = av_dict_get(ist->metadata, key, nullptr, 0);
        if (!tag) continue;
        const int ret = av_dict_set(&ost->metadata, key, tag->value, 0);
        if (ret < 0) return ret;
    }
    return 0;
}

// A picture that the Matroska demuxer read from an attachment and shows as
// a video stream of one frame (cover art): Matroska stores it as the
// attachment it was, which the muxer would otherwise write as a video
// track. WebM takes no attachment; other containers store the picture as
// cover art where they have any (MP4's "covr").
bool is_matroska_attachment(const AVFormatContext *out, const AVStream *ist) {
    if (!(ist->disposition & AV_DISPOSITION_ATTACHED_PIC) || ist->attached_pic.size <= 0) return false;
    if (std::strcmp(out->oformat->name, "matroska") != 0) return false;
    return std::all_of(std::begin(ATTACHMENT_TAGS), std::end(ATTACHMENT_TAGS),
                       [ist](const char *key) { return av_dict_get(ist->metadata, key, nullptr, 0) != nullptr; });
}

// Makes ost the attachment of ist's picture: its bytes as the codec's
// extradata, where the muxer reads an attachment's data from, and the tags
// the job carries; no disposition, which tracks have and attachments not.
int make_attachment(AVStream *ost, const AVStream *ist, uint32_t options) {
    AVCodecParameters *par = ost->codecpar;
    av_freep(&par->extradata);
    par->extradata_size = 0;
    par->extradata =
        static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(ist->attached_pic.size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return AVERROR(ENOMEM);
    std::memcpy(par->extradata, ist->attached_pic.data, static_cast<size_t>(ist->attached_pic.size));
    par->extradata_size = ist->attached_pic.size;
    par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    return copy_stream_tags(ost, ist, options);
}

// The time base a stream copy gives the output stream. AVI, and containers
// that store a fixed frame rate (MXF, MPEG-PS, ASF, Ogg), take one from the
// frame rate or the codec where the input's is much finer: an AVI on a 1/1000
// base is padded with an empty frame for every millisecond, and MXF refuses
// a 1/90000 frame rate. The rule reads the demuxer's codec time base, which
// only libavformat holds; version 61 deprecates the calls, and from it on
// the input's time base is kept.
AVRational copied_time_base(const AVOutputFormat *format, AVStream *ost, const AVStream *ist) {
#if LIBAVFORMAT_VERSION_MAJOR < 61
    if (avformat_transfer_internal_stream_timing_info(format, ost, ist, AVFMT_TBCF_AUTO) >= 0) {
        const AVRational codec_time_base = av_stream_get_codec_timebase(ost);
        if (codec_time_base.num > 0 && codec_time_base.den > 0) return codec_time_base;
    }
#else
    (void)format;
    (void)ost;
#endif
    return ist->time_base;
}

void copy_stream_timing(const AVOutputFormat *format, AVStream *ost, const AVStream *ist) {
    ost->avg_frame_rate = ist->avg_frame_rate;
    ost->time_base = copied_time_base(format, ost, ist);
    if (ist->duration > 0) ost->duration = av_rescale_q(ist->duration, ist->time_base, ost->time_base);
    if (ist->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    ost->r_frame_rate = ist->r_frame_rate;
    const AVRational sar = ist->sample_aspect_ratio.num ? ist->sample_aspect_ratio : ist->codecpar->sample_aspect_ratio;
    ost->sample_aspect_ratio = sar;
    ost->codecpar->sample_aspect_ratio = sar;
}

int copy_chapter(AVFormatContext *out, const AVChapter *in_chapter, int64_t input_start) {
    const int64_t shift = av_rescale_q(input_start, MICROSECONDS, in_chapter->time_base);
    if (in_chapter->end < shift) return 0;
    auto *chapter = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!chapter) return AVERROR(ENOMEM);
    chapter->id = in_chapter->id;
    chapter->time_base = in_chapter->time_base;
    chapter->start = in_chapter->start > shift ? in_chapter->start - shift : 0;
    chapter->end = in_chapter->end - shift;
    int ret = av_dict_copy(&chapter->metadata, in_chapter->metadata, 0);
    if (ret >= 0) ret = av_dynarray_add_nofree(&out->chapters, reinterpret_cast<int *>(&out->nb_chapters), chapter);
    if (ret < 0) {
        av_dict_free(&chapter->metadata);
        av_free(chapter);
    }
    return ret;
}

} // namespace

bool is_kept_stream(const AVStream *st) {
    return st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO;
}

void discard_left_out(AVFormatContext *in, const bool *keep) {
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (!keep[i]) in->streams[i]->discard = AVDISCARD_ALL;
}

int add_copied_stream(AVFormatContext *out, const AVStream *ist, uint32_t options) {
    AVStream *ost = avformat_new_stream(out, nullptr);
    if (!ost) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_copy(ost->codecpar, ist->codecpar);
    if (ret >= 0 && is_matroska_attachment(out, ist)) return make_attachment(ost, ist, options);
    if (ret >= 0) ret = copy_stream_side_data(ist, ost);
    if (ret >= 0) ret = copy_stream_tags(ost, ist, options);
    if (ret < 0) return ret;
    ost->codecpar->codec_tag = accepted_codec_tag(out->oformat, ist->codecpar);
    copy_stream_timing(out->oformat, ost, ist);
    // Dispositions say how a stream is meant to be used (cover art, forced
    // subtitles), not who made the file: always carried.
    ost->disposition = ist->disposition;
    return 0;
}

void mark_default_streams(AVFormatContext *out) {
    unsigned count[AVMEDIA_TYPE_NB] = {};
    bool has_default[AVMEDIA_TYPE_NB] = {};
    for (unsigned i = 0; i < out->nb_streams; ++i) {
        const AVStream *st = out->streams[i];
        const int type = st->codecpar->codec_type;
        if (type < 0 || type >= AVMEDIA_TYPE_NB) continue;
        ++count[type];
        has_default[type] = has_default[type] || (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    }
    for (unsigned i = 0; i < out->nb_streams; ++i) {
        AVStream *st = out->streams[i];
        const int type = st->codecpar->codec_type;
        if (type < 0 || type >= AVMEDIA_TYPE_NB || count[type] < 2 || has_default[type]) continue;
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        st->disposition |= AV_DISPOSITION_DEFAULT;
        has_default[type] = true;
    }
}

int copy_container_metadata(AVFormatContext *out, const AVFormatContext *in) {
    int ret = av_dict_copy(&out->metadata, in->metadata, 0);
    for (const char *key : WRITER_TAGS)
        if (ret >= 0) ret = av_dict_set(&out->metadata, key, nullptr, 0);
    const int64_t input_start = in->start_time == AV_NOPTS_VALUE ? 0 : in->start_time;
    for (unsigned i = 0; i < in->nb_chapters && ret >= 0; ++i)
        ret = copy_chapter(out, in->chapters[i], input_start);
    return ret;
}

int restore_encoder_tag(AVFormatContext *out, const AVFormatContext *in, uint32_t options, bool tool_tag) {
    const AVDictionaryEntry *own =
        options & HUSHREEL_KEEP_METADATA ? av_dict_get(in->metadata, "encoder", nullptr, 0) : nullptr;
    const char *value = own ? own->value : nullptr;
    int ret = av_dict_set(&out->metadata, "encoder", value, 0);
    if (ret >= 0 && tool_tag) ret = av_dict_set(&out->metadata, "encoding_tool", value, 0);
    return ret;
}
