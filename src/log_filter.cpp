// A log callback for bindings whose own handler is costly to enter (an
// interpreter's lock on every call): FFmpeg hands every line to its callback,
// also the per-packet debug lines of demuxers and muxers, so the level filter
// runs here, in C, before the binding's handler is reached.
#include <atomic>

#include "hushreel.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Set by the binding's thread, read by every thread that logs.
std::atomic<hushreel_log_handler> g_log_target{nullptr};

constexpr int LEVEL_MASK = 0xff; // the bits above are FFmpeg's colour hints

} // namespace

HUSHREEL_API void hushreel_log_forward_to(hushreel_log_handler target) {
    g_log_target.store(target, std::memory_order_release);
}

HUSHREEL_API void hushreel_log_forward(void *avcl, int level, const char *fmt, va_list args) {
    if (level < 0 || (level & LEVEL_MASK) > av_log_get_level()) return;
    const hushreel_log_handler target = g_log_target.load(std::memory_order_acquire);
    if (target) target(avcl, level, fmt, args);
}
