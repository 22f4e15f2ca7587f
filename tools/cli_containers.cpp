// What the command knows of containers; see cli_containers.h.
#include "cli_containers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "cli_text.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct container {
    const char *extensions; // space separated, without dots
    const char *name;
    const char *family; // the extension that stands for the container in advice
};

const container CONTAINERS[] = {
    {"mkv mka mks mk3d", "Matroska", ".mkv"},
    {"webm", "WebM", ".webm"},
    {"mp4 m4v m4a 3gp 3g2", "MP4", ".mp4"},
    {"mov qt", "MOV", ".mov"},
    {"ts m2ts mts m2t", "MPEG-TS", ".ts"},
    {"avi", "AVI", ".avi"},
    {"flv", "FLV", ".flv"},
    {"ogg ogv", "Ogg", ".ogg"},
};

// Which container keeps a stream that the output's container cannot store.
// The first row that matches the stream and whose container is not the
// output's own gives the advice. `timed` -1 matches either kind of stream;
// `outputs` null matches every output.
struct keep_rule {
    const char *type;
    const char *codec; // null for any
    int timed;
    const char *outputs; // space-separated families, null for any
    const char *keeper;
};

const keep_rule KEEP_RULES[] = {
    {"subtitle", "mov_text", -1, nullptr, ".mp4"},
    {"subtitle", "dvb_teletext", -1, nullptr, ".ts"},
    {"subtitle", nullptr, -1, nullptr, ".mkv"},
    {"video", nullptr, -1, nullptr, ".mkv"},
    {"video", nullptr, -1, nullptr, ".mp4"},
    // Matroska stores attachments but no timecode or data track.
    {"other", nullptr, 1, nullptr, ".mov"},
    {"other", nullptr, 0, ".mkv .webm", ".ts"},
    {"other", nullptr, 0, nullptr, ".mkv"},
    {"other", nullptr, -1, nullptr, ".ts"},
};

// The extension without its dot; empty for a name that has none.
const char *extension_of(const char *path) {
    const char *ext = file_extension_of(path);
    return *ext != '\0' ? ext + 1 : ext;
}

bool in_list(const char *list, const char *word) {
    const size_t len = std::strlen(word);
    for (const char *p = list; *p != '\0';) {
        const char *end = std::strchr(p, ' ');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == len && strncasecmp(p, word, len) == 0) return true;
        p = end ? end + 1 : p + n;
    }
    return false;
}

const container *container_of(const char *out_path) {
    const char *ext = extension_of(out_path);
    const auto *found = std::find_if(std::begin(CONTAINERS), std::end(CONTAINERS),
                                     [ext](const container &c) { return in_list(c.extensions, ext); });
    return found == std::end(CONTAINERS) ? nullptr : found;
}

// "MP4", or the extension in capitals for a container not in the table.
void container_name(const char *out_path, char *dst, size_t cap) {
    if (const container *c = container_of(out_path)) {
        std::snprintf(dst, cap, "%s", c->name);
        return;
    }
    std::snprintf(dst, cap, "%s", *extension_of(out_path) ? extension_of(out_path) : "this container");
    for (char *p = dst; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

const char *keeper_of(const stream_brief *stream, const char *out_path) {
    if (!stream) return nullptr;
    const container *own = container_of(out_path);
    const char *family = own ? own->family : "";
    for (const keep_rule &rule : KEEP_RULES) {
        if (std::strcmp(rule.type, stream->type) != 0) continue;
        if (rule.codec && std::strcmp(rule.codec, stream->codec) != 0) continue;
        if (rule.timed >= 0 && rule.timed != (stream->timed ? 1 : 0)) continue;
        if (rule.outputs && !in_list(rule.outputs, family)) continue;
        if (std::strcmp(rule.keeper, family) == 0) continue;
        return rule.keeper;
    }
    return nullptr;
}

// What is said of a stream that the output's container cannot store.
struct stream_advice {
    const stream_brief *stream; // null when the probe did not list it
    char name[96];              // "stream 2 (subtitle, subrip)", or "stream 2"
    char container[32];         // "MP4"
    const char *keeper;         // ".mkv", or null when no other container is known to keep it
};

stream_advice advise(const std::vector<stream_brief> &streams, int index, const char *out_path) {
    stream_advice advice{};
    const auto found =
        std::find_if(streams.begin(), streams.end(), [index](const stream_brief &s) { return s.index == index; });
    advice.stream = found == streams.end() ? nullptr : &*found;
    if (advice.stream)
        std::snprintf(advice.name, sizeof advice.name, "stream %d (%s, %s)", index, advice.stream->type,
                      advice.stream->codec);
    else
        std::snprintf(advice.name, sizeof advice.name, "stream %d", index);
    container_name(out_path, advice.container, sizeof advice.container);
    advice.keeper = keeper_of(advice.stream, out_path);
    return advice;
}

} // namespace

std::vector<stream_brief> streams_of_report(const char *report) {
    std::vector<stream_brief> streams;
    bool ok = false;
    if (!json_bool(report, "ok", &ok) || !ok) return streams;
    const char *list = json_member(report, "streams");
    for (size_t i = 0; const char *entry = json_element(list, i); ++i) {
        stream_brief &s = streams.emplace_back();
        int64_t index = -1, width = 0, height = 0;
        double fps = 0;
        json_int(entry, "index", &index);
        json_int(entry, "width", &width);
        json_int(entry, "height", &height);
        json_double(entry, "fps", &fps);
        json_string(entry, "type", s.type, sizeof s.type);
        json_string(entry, "codec", s.codec, sizeof s.codec);
        s.index = static_cast<int>(index);
        s.timed = fps > 0;
        s.sized = width > 0 && height > 0;
    }
    return streams;
}

void describe_left_out(const std::vector<stream_brief> &streams, int index, const char *out_path, char *dst,
                       size_t cap) {
    const stream_advice advice = advise(streams, index, out_path);
    std::snprintf(dst, cap, "%s left out: %s cannot store it%s%s%s", advice.name, advice.container,
                  advice.keeper ? "; " : "", advice.keeper ? advice.keeper : "", advice.keeper ? " keeps it" : "");
}

void describe_refused(const std::vector<stream_brief> &streams, int index, const char *out_path, bool strict, char *dst,
                      size_t cap) {
    const stream_advice advice = advise(streams, index, out_path);
    if (advice.stream && std::strcmp(advice.stream->type, "video") == 0 && !advice.stream->sized) {
        std::snprintf(dst, cap, "%s cannot write %s: its picture size is unknown (does the input start in mid-stream?)",
                      advice.container, advice.name);
        return;
    }
    // Without --strict the library leaves out any stream but video.
    const bool droppable = strict && advice.stream != nullptr && std::strcmp(advice.stream->type, "video") != 0;
    std::snprintf(dst, cap, "%s cannot store %s%s%s%s%s", advice.container, advice.name, advice.keeper ? "; " : "",
                  advice.keeper ? advice.keeper : "", advice.keeper ? " keeps it" : "",
                  droppable ? "; without --strict it is left out" : "");
}

bool is_multi_file_output(const char *out_path) {
    // The library's own rule: the container libavformat picks from the name
    // writes files of its own.
    const AVOutputFormat *format = av_guess_format(nullptr, out_path, nullptr);
    return format != nullptr && (format->flags & AVFMT_NOFILE) != 0;
}
