#include "start_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <malloc.h>

#include "box_plan.h"
#include "files.h"
#include "media_input.h"
#include "output_file.h"
#include "session.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

bool path_argument_ok(const char *path) {
    if (!path || !path[0]) return false;
    return strnlen(path, MAX_PATH_LEN + 1) <= MAX_PATH_LEN;
}

// A file the caller could not open for writing is not replaced by a new one
// either, as cp and ffmpeg refuse it. A missing file (or folder) is left to
// the job.
bool writable_or_missing(const char *target) {
    return faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) == 0 || errno == ENOENT || errno == ENOTDIR;
}

// Another job's output as its start resolved it, through the folder it
// holds, so a chdir since that start changes nothing; the path as written
// where the folder could not be opened.
const char *job_output(const session &s) {
    static char path[PATH_MAX];
    if (resolved_output_path(s.out_folder_fd, s.out_folder_error, s.out_path, path) < 0) return s.out_path;
    return path;
}

} // namespace

void start_checks_init(start_checks *c) {
    c->in_fd = -1;
    c->in_stat = {};
    c->in_size = 0;
    c->input = nullptr;
    c->out_folder_fd = -1;
    c->out_folder_error = 0;
    c->in_error = 0;
    c->box = nullptr;
}

int32_t check_options(uint32_t options) {
    return (options & ~KNOWN_OPTIONS) == 0 ? 0 : ERR_ARGS;
}

int32_t check_paths(const char *in_path, const char *out_path) {
    return path_argument_ok(in_path) && path_argument_ok(out_path) ? 0 : ERR_ARGS;
}

// Containers whose muxer writes files of its own beside the output (HLS
// playlists and segments, DASH, image sequences) would bypass the temporary
// file that protects an existing output, and their files could overwrite
// others in the folder. The worker picks the container from the same name.
int32_t check_output_container(const char *out_path) {
    const AVOutputFormat *format = av_guess_format(nullptr, out_path, nullptr);
    return format != nullptr && (format->flags & AVFMT_NOFILE) != 0 ? ERR_ARGS : 0;
}

// An output that is the input itself would be truncated while it is read;
// one that another unfreed job also writes would lose one of the results.
// A finished output is renamed over what is there: as root that would put a
// file in place of /dev/null; a folder would fail only at the end.
int32_t check_output_target(const char *in_path, const char *out_path) {
    if (exists_as_non_regular(out_path) || same_file(in_path, out_path)) return ERR_ARGS;
    const bool other_job = std::any_of(std::begin(g_sessions), std::end(g_sessions), [out_path](const session &s) {
        return s.in_use != 0 && same_output_target(job_output(s), out_path);
    });
    if (other_job) return ERR_ARGS;
    char target[PATH_MAX];
    bool untrusted_link = false;
    if (link_target(out_path, target, &untrusted_link) && (untrusted_link || !writable_or_missing(target)))
        return ERR_ARGS;
    return 0;
}

// A FIFO, socket or terminal could hold the job's reads forever, where a
// cancel request is never looked at; a folder is no input either.
int32_t open_input_file(start_checks *c, const char *in_path) {
    c->in_fd = open(in_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c->in_fd < 0 || fstat(c->in_fd, &c->in_stat) != 0) {
        c->in_error = AVERROR(errno);
        return ERR_OPEN;
    }
    if (S_ISREG(c->in_stat.st_mode)) {
        c->in_size = static_cast<int64_t>(c->in_stat.st_size);
        return 0;
    }
    if (!S_ISBLK(c->in_stat.st_mode)) return ERR_OPEN;
    // fstat gives a device no size; its end does. libavformat reads through
    // a description of its own, so this offset is not its.
    const off_t end = lseek(c->in_fd, 0, SEEK_END);
    c->in_size = end > 0 ? static_cast<int64_t>(end) : 0;
    return 0;
}

int32_t check_input_streams(start_checks *c, const char *in_path, uint32_t options) {
    int ret = open_input_fd(&c->input, c->in_fd, in_path);
    if (ret >= 0) ret = avformat_find_stream_info(c->input, nullptr);
    if (ret < 0) {
        c->in_error = ret;
        return ERR_OPEN;
    }
    bool has_video = false;
    bool has_audio = false;
    for (unsigned i = 0; i < c->input->nb_streams; ++i) {
        const AVMediaType type = c->input->streams[i]->codecpar->codec_type;
        has_video = has_video || type == AVMEDIA_TYPE_VIDEO;
        has_audio = has_audio || type == AVMEDIA_TYPE_AUDIO;
    }
    if (!has_video) return ERR_NO_VIDEO;
    if (!has_audio && !(options & HUSHREEL_ALLOW_NO_AUDIO)) return ERR_NO_AUDIO;
    return 0;
}

void choose_copy_method(start_checks *c, const char *in_path, const char *out_path, uint32_t options) {
    if (!box_path_applies(c->input, in_path, out_path, options)) return;
    auto *plan = static_cast<box_plan *>(av_mallocz(sizeof(box_plan)));
    const char *why =
        plan ? build_box_plan(c->in_fd, static_cast<uint64_t>(c->in_size), c->input, plan) : "out of memory";
    if (!why) {
        c->box = plan;
        return;
    }
    av_log(nullptr, AV_LOG_VERBOSE, "%s: copied by remux, not by editing its boxes: %s\n", in_path, why);
    if (plan) release(plan);
    av_free(plan);
}

void give_back_check_memory() {
#ifdef __GLIBC__
    // The look at the input decodes a few frames on the caller's thread; the
    // worker allocates from an arena of its own and never reuses what this
    // freed, so give it back now instead of holding it for the whole job.
    malloc_trim(0);
#endif
}

void resolve_output_folder(start_checks *c, const char *out_path) {
    char folder[PATH_MAX];
    split_folder(out_path, folder);
    c->out_folder_fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    c->out_folder_error = c->out_folder_fd < 0 ? AVERROR(errno) : 0;
}

void release_box_plan(box_plan **plan) {
    if (!*plan) return;
    release(*plan);
    av_freep(plan);
}

void start_checks_release(start_checks *c) {
    release_box_plan(&c->box);
    close_input(&c->input);
    if (c->in_fd >= 0) (void)close(c->in_fd);
    if (c->out_folder_fd >= 0) (void)close(c->out_folder_fd);
    const int in_error = c->in_error; // why the checks stopped outlives what they held
    start_checks_init(c);
    c->in_error = in_error;
}

int32_t run_start_checks(start_checks *c, const char *in_path, const char *out_path, uint32_t options) {
    int32_t code = check_options(options);
    if (code == 0) code = check_paths(in_path, out_path);
    if (code == 0) code = check_output_container(out_path);
    if (code == 0) code = check_output_target(in_path, out_path);
    if (code == 0) code = open_input_file(c, in_path);
    if (code == 0) code = check_input_streams(c, in_path, options);
    if (code == 0) {
        choose_copy_method(c, in_path, out_path, options);
        resolve_output_folder(c, out_path);
    }
    if (code != 0) start_checks_release(c);
    return code;
}
