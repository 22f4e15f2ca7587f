#include "muxer_options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "hushreel.h"
#include "index_position.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace {

// The MP4/MOV family's muxers (ISMV is fragmented, its index always first).
constexpr char MOV_MUXERS[] = "mp4,mov,ipod,3gp,3g2,psp,f4v";
constexpr char MOV_DEMUXER[] = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char *KEY_PREFIXES[] = {"com.apple.", "com.android."};

// FFmpeg's Matroska muxer checksums every cluster and header element by
// default, which costs more CPU than the rest of a copy. mkvmerge, the
// format's reference muxer, writes no CRC-32 elements and players do not
// check them. (Its WebM muxer writes none already; asked the same, it stays
// so.)
bool has_crc32_elements(const AVOutputFormat *format) {
    if (!format->priv_class || !av_match_name(format->name, "matroska,webm")) return false;
    void *options_of = const_cast<const AVClass **>(&format->priv_class);
    return av_opt_find(options_of, "write_crc32", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

bool has_device_keys(const AVDictionary *tags) {
    return std::any_of(std::begin(KEY_PREFIXES), std::end(KEY_PREFIXES), [tags](const char *prefix) {
        return av_dict_get(tags, prefix, nullptr, AV_DICT_IGNORE_SUFFIX) != nullptr;
    });
}

} // namespace

muxer_choices choose_muxer_layout(const AVFormatContext *in, int in_fd, const AVOutputFormat *format,
                                  uint32_t options) {
    muxer_choices choices{};
    if (!av_match_name(format->name, MOV_MUXERS)) return choices;
    choices.bitexact = true;
    const bool from_mov = in->iformat != nullptr && std::strcmp(in->iformat->name, MOV_DEMUXER) == 0;
    choices.index_first = from_mov && in_fd >= 0 && index_comes_first(in_fd);
    choices.metadata_keys = std::strcmp(format->name, "mov") == 0 && (options & HUSHREEL_KEEP_METADATA) != 0 &&
                            has_device_keys(in->metadata);
    return choices;
}

int muxer_header_options(const AVOutputFormat *format, const muxer_choices &choices, AVDictionary **options) {
    if (has_crc32_elements(format)) return av_dict_set(options, "write_crc32", "0", 0);
    if (!choices.index_first && !choices.metadata_keys) return 0;
    char flags[64];
    std::snprintf(flags, sizeof flags, "%s%s", choices.index_first ? "+faststart" : "",
                  choices.metadata_keys ? "+use_metadata_tags" : "");
    return av_dict_set(options, "movflags", flags, 0);
}
