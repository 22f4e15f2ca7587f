#include "muxer_options.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace {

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

} // namespace

int muxer_header_options(const AVOutputFormat *format, AVDictionary **options) {
    if (has_crc32_elements(format)) return av_dict_set(options, "write_crc32", "0", 0);
    return 0;
}
