/*
 * Collects packet marks in one growing array per output stream. A record is set up with its stream
 * count, and each stream is described before its packets are added, because the codec and NAL
 * length size noted then decide how payloads are hashed. Marks then arrive either hashed from a
 * packet or ready-made, and both ways share the same growth step. Release frees the arrays before
 * the streams that hold them.
 */
#include "copy_record.h"

#include <xxhash.h>

#include "nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int64_t FIRST_CAPACITY = 256;

// May move the array, so pointers to marks hold only until the next growth. On failure the old
// array and capacity stay as they were.
int grow(stream_record *s) {
    // Capacities run 256, 512, 1024: the 257th mark causes the second allocation.
    const int64_t capacity = s->capacity ? s->capacity * 2 : FIRST_CAPACITY;
    void *marks = av_realloc_array(s->marks, static_cast<size_t>(capacity), sizeof *s->marks);
    if (!marks) return AVERROR(ENOMEM);
    s->marks = static_cast<packet_mark *>(marks);
    s->capacity = capacity;
    return 0;
}

void mark_packet(const AVPacket *pkt, int codec_id, int length_size, packet_mark *mark) {
    mark_payload(pkt->data, static_cast<size_t>(pkt->size > 0 ? pkt->size : 0), codec_id, length_size, mark);
    mark->pts = pkt->pts;
    mark->dts = pkt->dts;
    mark->flags = pkt->flags & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD);
}

} // namespace

int copy_record_init(copy_record *r, int32_t count) {
    // Stays 0 if the allocation fails, so that a release then visits no stream.
    r->count = 0;
    r->streams =
        static_cast<stream_record *>(av_calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof *r->streams));
    if (!r->streams) return AVERROR(ENOMEM);
    r->count = count;
    return 0;
}

void copy_record_describe(copy_record *r, int32_t i, int32_t input_index, const AVCodecParameters *input_par,
                          AVRational time_base) {
    stream_record *s = &r->streams[i];
    s->input_index = input_index;
    s->codec_id = input_par->codec_id;
    s->length_size = nal_length_size(input_par->codec_id, input_par->extradata, input_par->extradata_size);
    s->time_base = time_base;
}

void mark_payload(const uint8_t *data, size_t size, int codec_id, int length_size, packet_mark *mark) {
    mark->payload = XXH3_64bits(data, size);
    mark->units = 0;
    // The units are hashed only for codecs that have them; units_parsed tells a failed parse from
    // a usable hash.
    mark->units_parsed = has_nal_units(codec_id) && hash_nal_units(codec_id, length_size, data, size, &mark->units);
}

int copy_record_append(copy_record *r, int32_t i, const packet_mark *mark) {
    stream_record *s = &r->streams[i];
    if (s->count == s->capacity && grow(s) < 0) return AVERROR(ENOMEM);
    s->marks[s->count++] = *mark;
    return 0;
}

int copy_record_add(copy_record *r, int32_t i, const AVPacket *pkt) {
    stream_record *s = &r->streams[i];
    if (s->count == s->capacity && grow(s) < 0) return AVERROR(ENOMEM);
    mark_packet(pkt, s->codec_id, s->length_size, &s->marks[s->count++]);
    return 0;
}

void copy_record_release(copy_record *r) {
    for (int32_t i = 0; i < r->count; ++i)
        av_freep(&r->streams[i].marks);
    av_freep(&r->streams);
    r->count = 0;
}
