// Job control: the slot table and the functions that start, query, stop and
// release jobs.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <malloc.h>

#include "files.h"
#include "media_input.h"
#include "session.h"
#include "start_checks.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
}

session g_sessions[MAX_SESSIONS];

session *session_for_id(int32_t id) {
    if (static_cast<uint32_t>(id) > static_cast<uint32_t>(MAX_SESSIONS - 1)) return nullptr;
    session *s = &g_sessions[id];
    return s->in_use ? s : nullptr;
}

namespace {

bool path_argument_ok(const char *path) {
    if (!path || !path[0]) return false;
    return strnlen(path, MAX_PATH_LEN + 1) <= MAX_PATH_LEN;
}

// Containers whose muxer writes files of its own beside the output (HLS
// playlists and segments, DASH, image sequences) would bypass the temporary
// file that protects an existing output, and their files could overwrite
// others in the folder. The worker picks the container from the same name.
bool output_writes_many_files(const char *out_path) {
    const AVOutputFormat *format = av_guess_format(nullptr, out_path, nullptr);
    return format != nullptr && (format->flags & AVFMT_NOFILE) != 0;
}

// An output that is the input itself would be truncated while it is read;
// one that another unfreed job also writes would lose one of the results.
bool output_conflicts(const char *in_path, const char *out_path) {
    // A finished output is renamed over what is there: as root that would
    // put a file in place of /dev/null; a folder would fail only at the end.
    if (exists_as_non_regular(out_path)) return true;
    if (same_file(in_path, out_path)) return true;
    return std::any_of(std::begin(g_sessions), std::end(g_sessions), [out_path](const session &s) {
        return s.in_use != 0 && same_output_target(s.out_path, out_path);
    });
}

// The input holds video, and audio unless the options allow none.
int32_t check_streams(const AVFormatContext *in, uint32_t options) {
    bool has_video = false;
    bool has_audio = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVMediaType type = in->streams[i]->codecpar->codec_type;
        has_video = has_video || type == AVMEDIA_TYPE_VIDEO;
        has_audio = has_audio || type == AVMEDIA_TYPE_AUDIO;
    }
    if (!has_video) return ERR_NO_VIDEO;
    if (!has_audio && !(options & HUSHREEL_ALLOW_NO_AUDIO)) return ERR_NO_AUDIO;
    return 0;
}

// Opens the input and reads its stream info; on success *in stays open.
int32_t check_input(const char *in_path, uint32_t options, AVFormatContext **in) {
    if (open_local_input(in, in_path) < 0) return ERR_OPEN;
    const int32_t code = avformat_find_stream_info(*in, nullptr) < 0 ? ERR_OPEN : check_streams(*in, options);
    if (code != 0) avformat_close_input(in);
    return code;
}

// The look at the input decodes a few frames on the caller's thread; the
// worker allocates from an arena of its own and never reuses what this
// freed, so give it back now instead of holding it for the whole job.
void close_checked_input(AVFormatContext **in) {
    avformat_close_input(in);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The lowest free slot, zeroed and marked pending; null when all are in use.
session *claim_slot() {
    for (session &s : g_sessions) {
        if (s.in_use) continue;
        std::memset(&s, 0, sizeof s);
        s.in_use = 1;
        s.state = STATE_PENDING;
        return &s;
    }
    return nullptr;
}

void *hushreel_tramp(void *arg) {
    const auto *w = static_cast<const worker *>(arg);
    w->entry(w->arg);
    return nullptr;
}

int32_t start_job(const char *in_path, const char *out_path, uint32_t options, bool extended_report) {
    AVFormatContext *in = nullptr;
    const int32_t code = check_start(in_path, out_path, options, &in);
    if (code != 0) return code;
    close_checked_input(&in);

    session *s = claim_slot();
    if (!s) return ERR_BUSY;
    std::snprintf(s->in_path, sizeof s->in_path, "%s", in_path);
    std::snprintf(s->out_path, sizeof s->out_path, "%s", out_path);
    s->in_size_bytes = file_size(in_path);
    s->options = options;
    s->extended_report = extended_report;
    s->refused_stream = -1;

    auto *w = static_cast<worker *>(std::calloc(1, sizeof(worker)));
    if (!w) goto rollback;
    w->arg = s;
    w->entry = mute_thread;
    if (pthread_create(&w->thread, nullptr, hushreel_tramp, w) != 0) {
        std::free(w);
        goto rollback;
    }
    s->worker = w;
    return static_cast<int32_t>(s - g_sessions);

rollback:
    s->worker = nullptr;
    s->in_use = 0;
    return ERR_THREAD;
}

} // namespace

int32_t check_start(const char *in_path, const char *out_path, uint32_t options, AVFormatContext **input) {
    *input = nullptr;
    if ((options & ~KNOWN_OPTIONS) != 0) return ERR_ARGS;
    if (!path_argument_ok(in_path) || !path_argument_ok(out_path)) return ERR_ARGS;
    if (output_writes_many_files(out_path)) return ERR_ARGS;
    if (output_conflicts(in_path, out_path)) return ERR_ARGS;
    return check_input(in_path, options, input);
}

extern "C" {

HUSHREEL_API int32_t hushreel_start(const char *in_path, const char *out_path) {
    return start_job(in_path, out_path, 0, false);
}

HUSHREEL_API int32_t hushreel_start_with(const char *in_path, const char *out_path, uint32_t options) {
    return start_job(in_path, out_path, options, true);
}

HUSHREEL_API int32_t hushreel_status(int32_t id) {
    session *s = session_for_id(id);
    return s ? load_state(s) : -1;
}

HUSHREEL_API void hushreel_cancel(int32_t id) {
    session *s = session_for_id(id);
    if (s) store_relaxed(s->cancel_requested, 1);
}

// The worker removes its own unfinished output before it stores a final
// state, so once it is joined there is nothing left here to delete.
HUSHREEL_API void hushreel_free(int32_t id) {
    session *s = session_for_id(id);
    if (!s) return;
    store_relaxed(s->cancel_requested, 1);
    if (s->worker) {
        (void)pthread_join(s->worker->thread, nullptr);
        std::free(s->worker);
        s->worker = nullptr;
    }
    s->in_use = 0;
}

HUSHREEL_API const char *hushreel_version(void) {
    static char version[128];
    std::snprintf(version, sizeof version, "%d.%d.%d (libavformat %d.%d.%d)", HUSHREEL_VERSION_MAJOR,
                  HUSHREEL_VERSION_MINOR, HUSHREEL_VERSION_PATCH, LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR,
                  LIBAVFORMAT_VERSION_MICRO);
    return version;
}

} // extern "C"
