// The inputs of the strip command; see cli_inputs.h.
#include "cli_inputs.h"

#include <hushreel.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "cli_display.h"
#include "cli_jobs.h"
#include "cli_log.h"
#include "cli_rerun.h"
#include "cli_text.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// An extension of a container that holds video and audio (.mp4, .mkv, .mov,
// .ts, .avi, ...), as libavformat's muxers list them: not of subtitles,
// pictures or text.
bool has_media_extension(const std::string &path) {
    if (*file_extension_of(path.c_str()) == '\0') return false;
    void *state = nullptr;
    while (const AVOutputFormat *format = av_muxer_iterate(&state)) {
        if (format->video_codec == AV_CODEC_ID_NONE || format->audio_codec == AV_CODEC_ID_NONE) continue;
        if ((format->flags & AVFMT_NOFILE) == 0 && format->extensions &&
            av_match_ext(path.c_str(), format->extensions) != 0)
            return true;
    }
    return false;
}

// Whether FFmpeg can open the file; what it says of one it cannot is not
// shown, the file is only looked at.
bool opens_as_media(const std::string &path) {
    begin_input_scope(path.c_str(), false);
    bool ok = false;
    json_bool(hushreel_probe(path.c_str()), "ok", &ok);
    end_input_scope();
    return ok;
}

// The names in folder, hidden ones left out, in collating order; false with
// the system's reason in *why when it cannot be read.
bool folder_names(const std::string &folder, std::vector<std::string> &names, std::string *why) {
    dirent **entries = nullptr;
    const int count = scandir(folder.c_str(), &entries, nullptr, alphasort);
    if (count < 0) {
        *why = "cannot read the folder: " + system_reason(errno);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (entries[i]->d_name[0] != '.') names.emplace_back(entries[i]->d_name);
        std::free(entries[i]);
    }
    std::free(entries);
    return true;
}

// Adds the regular files under top (relative names below it), walking
// subfolders but not links to them, so that a loop cannot form, nor the
// output folder `skipped` (by device and inode: its outputs are no inputs).
// Folders are walked depth first, each in name order.
void walk_folder(const std::string &top, const file_identity &skipped, std::vector<input_file> &found) {
    struct pending {
        std::string folder, prefix;
    };
    std::vector<pending> stack{{top, ""}};
    while (!stack.empty()) {
        const pending here = stack.back();
        stack.pop_back();
        std::vector<std::string> names;
        std::string why;
        if (!folder_names(here.folder, names, &why)) {
            std::string kept = here.prefix.empty() ? file_name_of(here.folder.c_str()) : here.prefix;
            if (kept.size() > 1 && kept.back() == '/') kept.pop_back();
            found.push_back({here.folder, std::move(kept), std::move(why)});
            continue;
        }
        std::vector<pending> subfolders;
        for (const std::string &name : names) {
            std::string path = here.folder;
            if (path.back() != '/') path += '/';
            path += name;
            struct stat link {
            }, target{};
            if (lstat(path.c_str(), &link) != 0 || stat(path.c_str(), &target) != 0) continue;
            if (S_ISDIR(link.st_mode)) {
                if (link.st_dev != skipped.device || link.st_ino != skipped.inode)
                    subfolders.push_back({path, here.prefix + name + '/'});
            } else if (S_ISREG(target.st_mode) && (has_media_extension(path) || opens_as_media(path))) {
                found.push_back({path, here.prefix + name, {}});
            } else if (S_ISREG(target.st_mode)) {
                inform(path.c_str(), "not a media file: skipped");
            }
        }
        stack.insert(stack.end(), subfolders.rbegin(), subfolders.rend());
    }
}

} // namespace

std::vector<input_file> collect_inputs(const strip_options &options) {
    std::vector<input_file> inputs;
    file_identity out_dir; // none: no folder has inode 0
    if (options.out_dir) (void)file_key(options.out_dir, &out_dir);
    for (const char *file : options.files) {
        struct stat info {};
        if (options.recursive && stat(file, &info) == 0 && S_ISDIR(info.st_mode))
            walk_folder(file, out_dir, inputs);
        else
            inputs.push_back({file, file_name_of(file), {}});
    }
    return inputs;
}

void make_output_folders(std::vector<task> &tasks, bool json) {
    for (task &t : tasks) {
        if (!t.folder_pending || t.result != outcome::waiting) continue;
        const std::string folder = folder_of(t.out_path);
        // Each folder from the top down; those that exist already are fine.
        for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
            const std::string part = folder.substr(0, slash);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                t.result = outcome::refused;
                refuse_task(t, "cannot make " + part + ": " + system_reason(errno), json);
                break;
            }
            if (slash == std::string::npos) break;
        }
    }
}
