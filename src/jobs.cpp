// Job control: the slot table and the functions that start, query, stop and
// release jobs.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // Named before its first log line, so that a log callback can tell
    // whose line it is: "hushreel job N", N the job's id.
    char name[16];
    std::snprintf(name, sizeof name, "hushreel job %d", static_cast<int>(w->arg - g_sessions));
    (void)pthread_setname_np(pthread_self(), name);
    w->entry(w->arg);
    return nullptr;
}

int32_t start_job(const char *in_path, const char *out_path, uint32_t options, bool extended_report) {
    start_checks checks;
    start_checks_init(&checks);
    const int32_t code = run_start_checks(&checks, in_path, out_path, options);
    if (code != 0) return code;
    give_back_check_memory();

    session *s = claim_slot();
    if (!s) {
        start_checks_release(&checks);
        return ERR_BUSY;
    }
    std::snprintf(s->in_path, sizeof s->in_path, "%s", in_path);
    std::snprintf(s->out_path, sizeof s->out_path, "%s", out_path);
    // The worker copies from the input the checks read, as it is, and owns it
    // from here: it closes it and its descriptor. The slot keeps the
    // output's folder until it is freed, for later starts to compare with.
    s->in_fd = checks.in_fd;
    s->input = checks.input;
    s->box = checks.box;
    s->by_boxes = checks.box != nullptr;
    s->out_folder_fd = checks.out_folder_fd;
    s->out_folder_error = checks.out_folder_error;
    s->in_size_bytes = checks.in_size;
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
    start_checks_release(&checks);
    s->input = nullptr;
    s->box = nullptr;
    s->worker = nullptr;
    s->in_use = 0;
    return ERR_THREAD;
}

} // namespace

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
    if (s->out_folder_fd >= 0) (void)close(s->out_folder_fd);
    s->out_folder_fd = -1;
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
