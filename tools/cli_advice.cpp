// Advice from plans; see cli_advice.h.
#include "cli_advice.h"

#include <hushreel.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_log.h"
#include "cli_text.h"

namespace {

// The order is the preference: container_keeping() returns the first entry whose plan copies the
// stream, so one that both .mkv and .mov keep is answered with .mkv.
const char *const COMMON_CONTAINERS[] = {".mkv", ".mov", ".mp4", ".ts", ".webm"};

// The input streams that the plan copies; empty when it fails.
std::vector<int> copied_streams(const char *plan) {
    std::vector<int> copied;
    bool ok = false;
    // A failed plan yields an empty list, so its container is not named as a keeper, while the
    // other containers are still asked.
    if (!json_bool(plan, "ok", &ok) || !ok) return copied;
    const char *list = json_member(plan, "streams");
    for (size_t i = 0; const char *entry = json_element(list, i); ++i) {
        int64_t index = -1;
        char action[16] = "";
        json_int(entry, "index", &index);
        json_string(entry, "action", action, sizeof action);
        if (std::strcmp(action, "copy") == 0) copied.push_back(static_cast<int>(index));
    }
    return copied;
}

void plan_other_containers(task &t) {
    const AVOutputFormat *own = av_guess_format(nullptr, t.out_path.c_str(), nullptr);
    // The output's folder, or the nearest above it that exists when -r has
    // yet to make it.
    std::string folder = folder_of(t.out_path);
    // With /a/b/c/x.mp4 as the output and /a alone present, the folder goes from /a/b/c to /a/b to
    // /a. The tests for "." and "/" end the walk where nothing lies further up.
    while (folder != "." && folder != "/" && access(folder.c_str(), F_OK) != 0)
        folder = folder_of(folder);
    // Every stream the container takes is kept, whether the input has audio
    // or not; the output's own flags aside.
    const uint32_t options = (t.start_options | HUSHREEL_DROP_UNSTORABLE | HUSHREEL_ALLOW_NO_AUDIO) & ~HUSHREEL_DURABLE;
    for (const char *ext : COMMON_CONTAINERS) {
        const std::string path = unused_path(folder, ext);
        // Compares muxers, not extensions, so an output named .MKV also skips .mkv. When
        // libavformat knows no muxer for the output, own is null and nothing is skipped.
        if (own && av_guess_format(nullptr, path.c_str(), nullptr) == own) continue;
        // The entry is added even when its plan fails: a non-empty list is what tells
        // container_keeping() that the plans were made.
        container_plan &other = t.other_containers.emplace_back();
        other.ext = ext;
        other.copied = copied_streams(quiet_plan(t.in_path, path.c_str(), options));
    }
}

} // namespace

std::string unused_path(const std::string &folder, const char *ext) {
    for (int n = 0;; ++n) {
        std::string path = folder + "/.hushreel-advice";
        if (n > 0) path.append(1, '-').append(std::to_string(n));
        path += ext;
        struct stat info {};
        // With lstat, a dangling symlink counts as a taken name too. For .mkv the names tried are
        // .hushreel-advice.mkv, then .hushreel-advice-1.mkv, and so on.
        if (lstat(path.c_str(), &info) != 0) return path;
    }
}

const char *quiet_plan(const char *in_path, const char *out_path, uint32_t options) {
    begin_input_scope(in_path, false);
    const char *plan = hushreel_plan(in_path, out_path, options);
    end_input_scope();
    return plan;
}

const char *quiet_probe(const char *path) {
    begin_input_scope(path, false);
    const char *report = hushreel_probe(path);
    end_input_scope();
    return report;
}

std::vector<stream_brief> named_streams(const char *in_path, const char *plan) {
    std::vector<stream_brief> streams = streams_of_report(plan);
    const bool unnamed = std::any_of(streams.begin(), streams.end(),
                                     [](const stream_brief &s) { return std::strcmp(s.type, "other") == 0; });
    if (!unnamed) return streams;
    std::vector<stream_brief> probed = streams_of_report(quiet_probe(in_path));
    // The probe's list replaces the plan's as a whole, so both must have the same length. A failed
    // probe gives an empty list, and the plan's names stay.
    return probed.size() == streams.size() ? probed : streams;
}

int32_t start_verdict(const char *path) {
    const std::string out = unused_path(folder_of(path), ".mkv");
    // 0 is also the answer for a plan that carries no start code, such as one whose job would fail
    // after starting.
    int64_t code = 0;
    json_int(quiet_plan(path, out.c_str(), HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE), "code", &code);
    return static_cast<int32_t>(code);
}

const char *container_keeping(task &t, int index) {
    // The ext returned below points to a literal of COMMON_CONTAINERS, so it stays valid after the
    // task is gone.
    if (t.other_containers.empty()) plan_other_containers(t);
    for (const container_plan &other : t.other_containers)
        if (std::find(other.copied.begin(), other.copied.end(), index) != other.copied.end()) return other.ext;
    return nullptr;
}

std::string copy_method_words(const char *in_format, const char *in_path, const char *out_path, const char *method) {
    if (std::strcmp(in_format, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return {};
    if (std::strcmp(method, "boxes") == 0) return "copied by editing its boxes (every other byte kept)";
    const std::string remuxed = "remuxed, not copied by editing its boxes: ";
    if (method[0] == '\0') return remuxed + "its metadata is stripped";
    // Case is ignored: clip.mov into out.mp4 stops here, while clip.MP4 into out.mp4 goes on to
    // the last reason.
    if (strcasecmp(file_extension_of(in_path), file_extension_of(out_path)) != 0)
        return remuxed + "the output is another kind of file";
    return remuxed + "the file holds what that copy does not edit (fragments, a compressed or very large index, "
                     "media in other files, or damage)";
}

std::string own_kind_copy_words(const char *path, const char *in_format) {
    // The planned output takes the input's own extension, so that the answer is about the file
    // itself and not about a change of container.
    const std::string out = unused_path(folder_of(path), file_extension_of(path));
    char method[16] = "";
    json_string(quiet_plan(path, out.c_str(), HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE), "method", method,
                sizeof method);
    return copy_method_words(in_format, path, out.c_str(), method);
}
