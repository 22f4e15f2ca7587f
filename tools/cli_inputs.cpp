// The inputs of the strip command; see cli_inputs.h.
#include "cli_inputs.h"

#include <hushreel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "cli_display.h"
#include "cli_jobs.h"
#include "cli_text.h"

namespace {

bool is_media(const std::string &path) {
    bool ok = false;
    json_bool(hushreel_probe(path.c_str()), "ok", &ok);
    return ok;
}

// Adds the regular files under folder (relative names after `prefix`),
// walking subfolders but not links to them, so that a loop cannot form.
void walk_folder(const std::string &folder, const std::string &prefix, std::vector<input_file> &found) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        note(folder.c_str(), system_reason(errno).c_str());
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    (void)closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat link {
        }, target{};
        if (lstat(path.c_str(), &link) != 0 || stat(path.c_str(), &target) != 0) continue;
        if (S_ISDIR(link.st_mode))
            walk_folder(path, prefix + name + "/", found);
        else if (S_ISREG(target.st_mode) && is_media(path))
            found.push_back({path, prefix + name});
        else if (S_ISREG(target.st_mode))
            note(path.c_str(), "not a media file: skipped");
    }
}

} // namespace

std::vector<input_file> collect_inputs(const strip_options &options) {
    std::vector<input_file> inputs;
    for (const char *file : options.files) {
        struct stat info {};
        if (options.recursive && stat(file, &info) == 0 && S_ISDIR(info.st_mode))
            walk_folder(file, "", inputs);
        else
            inputs.push_back({file, file_name_of(file)});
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
