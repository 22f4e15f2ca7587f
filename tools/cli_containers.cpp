// What the command says of containers and streams; see cli_containers.h.
#include "cli_containers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cli_text.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Searches by the stream's own index, not by its place in the list. The pointer leads into the
// caller's vector and holds until that vector changes; null when no stream has the index.
const stream_brief *find_stream(const std::vector<stream_brief> &streams, int index) {
    const auto found =
        std::find_if(streams.begin(), streams.end(), [index](const stream_brief &s) { return s.index == index; });
    return found == streams.end() ? nullptr : &*found;
}

std::string keeper_text(const char *keeper) {
    return keeper ? std::string(keeper) + " keeps it" : std::string("no supported container keeps it");
}

} // namespace

std::vector<stream_brief> streams_of_report(const char *report) {
    std::vector<stream_brief> streams;
    bool ok = false;
    // A report that failed and one that lists no streams both give an empty list, so callers
    // cannot tell them apart by the result.
    if (!json_bool(report, "ok", &ok) || !ok) return streams;
    const char *list = json_member(report, "streams");
    for (size_t i = 0; const char *entry = json_element(list, i); ++i)
        streams.push_back(brief_of_entry(entry));
    return streams;
}

stream_brief brief_of_entry(const char *entry) {
    stream_brief s;
    int64_t index = -1, width = 0, height = 0;
    json_int(entry, "index", &index);
    json_int(entry, "width", &width);
    json_int(entry, "height", &height);
    json_string(entry, "type", s.type, sizeof s.type);
    json_string(entry, "codec", s.codec, sizeof s.codec);
    json_string(entry, "codec_tag", s.tag, sizeof s.tag);
    json_string(entry, "handler", s.handler, sizeof s.handler);
    json_string(entry, "mimetype", s.mimetype, sizeof s.mimetype);
    json_string(entry, "filename", s.filename, sizeof s.filename);
    s.index = static_cast<int>(index);
    // Both sides must be known: 1920 by 0 counts as unsized. Audio and subtitles are unsized as
    // well, so the flag says something about video alone.
    s.sized = width > 0 && height > 0;
    return s;
}

bool has_audio(const std::vector<stream_brief> &streams) {
    return std::any_of(streams.begin(), streams.end(),
                       [](const stream_brief &s) { return std::strcmp(s.type, "audio") == 0; });
}

std::string container_name(const char *out_path) {
    // The muxer that the library picks: the one libavformat guesses from the
    // name. Its long name up to the explanation in brackets.
    const AVOutputFormat *format = av_guess_format(nullptr, out_path, nullptr);
    if (format && format->long_name) {
        // "MP4 (MPEG-4 Part 14)" becomes "MP4"; a long name without a bracket, such as "QuickTime
        // / MOV", is kept whole.
        const char *bracket = std::strstr(format->long_name, " (");
        return bracket ? std::string(format->long_name, bracket) : std::string(format->long_name);
    }
    const char *ext = file_extension_of(out_path);
    if (*ext == '\0') return "this container";
    // Skips the dot, so an unknown .xyz is shown as XYZ. The empty extension had to be answered
    // before this step.
    std::string name = ext + 1;
    for (char &c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

stream_label label_of(const stream_brief &stream) {
    // The texts come from the file: shown as a terminal can show them, so
    // that a name cannot drive the terminal (see display_name).
    const std::string tag = display_name(stream.tag), handler = display_name(stream.handler);
    // Only attachments carry a MIME type or a file name.
    if (*stream.mimetype != '\0' || *stream.filename != '\0') {
        std::string what = display_name(stream.mimetype);
        // The separator needs both parts: an attachment with just a file name is shown as "a.ttf",
        // without a leading colon.
        if (*stream.mimetype != '\0' && *stream.filename != '\0') what += ": ";
        return {"attachment", what + display_name(stream.filename)};
    }
    // Tested before the codec and the handler, so that a timecode track is called that whatever
    // type the report gives it.
    if (std::strcmp(stream.tag, "tmcd") == 0 || std::strcmp(stream.codec, "timecode") == 0) return {"timecode", ""};
    const bool other = std::strcmp(stream.type, "other") == 0;
    std::string kind = other ? "data" : stream.type;
    const bool named = std::strcmp(stream.codec, "none") != 0 && std::strcmp(stream.codec, "bin_data") != 0;
    // The codec name is also the fallback when it says little but there is no tag or handler to
    // use instead: such a stream reads "data, none" rather than having an empty description.
    if (named || (*stream.tag == '\0' && *stream.handler == '\0')) return {std::move(kind), stream.codec};
    std::string what = tag;
    // Tag "gpmd" and handler "GoPro MET" give "gpmd: GoPro MET"; with one of them empty, the other
    // stands alone.
    if (!tag.empty() && !handler.empty()) what += ": ";
    return {std::move(kind), what + handler};
}

std::string stream_name(const std::vector<stream_brief> &streams, int index) {
    std::string name = "stream " + std::to_string(index);
    // An index that is not in the list, as after a failed probe, still gets a usable name: "stream
    // 2" without brackets.
    if (const stream_brief *s = find_stream(streams, index)) {
        const stream_label label = label_of(*s);
        name += " (" + label.kind;
        if (!label.what.empty()) name += ", " + label.what;
        name += ")";
    }
    return name;
}

std::string describe_left_out(const std::vector<stream_brief> &streams, int index, const char *out_path,
                              const char *keeper) {
    // The dry run's print_plan() looks for " left out:" in this sentence and prints what follows
    // it, so the wording must change in both places together.
    return stream_name(streams, index) + " left out: " + container_name(out_path) + " cannot store it; " +
           keeper_text(keeper);
}

std::string describe_refused(const std::vector<stream_brief> &streams, int index, const char *out_path,
                             const char *keeper, bool strict) {
    const stream_brief *stream = find_stream(streams, index);
    const bool video = stream != nullptr && std::strcmp(stream->type, "video") == 0;
    // Comes before any word of a keeper, since another container would not help here. It relies on
    // sized, so the streams should come from a probe: a plan's entries name type and codec alone.
    if (video && !stream->sized)
        return container_name(out_path) + " cannot write " + stream_name(streams, index) +
               ": its picture size is unknown (does the input start in mid-stream?)";
    std::string said =
        container_name(out_path) + " cannot store " + stream_name(streams, index) + "; " + keeper_text(keeper);
    // Without --strict the library leaves out any stream but video.
    if (strict && stream != nullptr && !video) said += "; without --strict it is left out";
    return said;
}

std::string describe_unstorable_in_place(const std::vector<stream_brief> &streams, int index, const char *in_path,
                                         const char *keeper) {
    // Names the extension as the input spells it, not the container, since the file is to be
    // written back under that same name.
    std::string said = stream_name(streams, index) + " cannot be written back into " + file_extension_of(in_path);
    // The two endings offer different ways out: with a keeper, another output file that loses
    // nothing; without one, the flag that gives the stream up.
    if (keeper) return said + ": use -o with " + keeper + ", which keeps it";
    return said + ", and no supported container keeps it: --drop-unstorable leaves it out";
}

bool is_multi_file_output(const char *out_path) {
    // The library's own rule: the container libavformat picks from the name
    // writes files of its own.
    const AVOutputFormat *format = av_guess_format(nullptr, out_path, nullptr);
    // AVFMT_NOFILE marks muxers that do not write through a file the caller opens. A name
    // libavformat cannot match gives false, so this check does not reject unknown extensions.
    return format != nullptr && (format->flags & AVFMT_NOFILE) != 0;
}
