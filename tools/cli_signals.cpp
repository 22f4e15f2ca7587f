// Ctrl-C, SIGTERM and SIGHUP during a run of jobs; see cli_signals.h.
#include "cli_signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "cli_display.h"

namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_uninterruptible{false};
int g_wake[2] = {-1, -1}; // the watcher writes a byte to [1] when a stop signal comes

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// What the watcher takes: the stop signals, and SIGWINCH, after which the
// display reads the terminal's new width.
sigset_t watched_signals() {
    sigset_t set = stop_signals();
    sigaddset(&set, SIGWINCH);
    return set;
}

// Ends the process by `signal` with its default action, from the thread
// that calls it. What stdout holds is flushed by the caller, if at all: the
// watcher must not wait on a stream that the main thread holds.
void die_by(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

void *watch(void * /*unused*/) {
    const sigset_t set = watched_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGWINCH) {
            read_terminal_width();
            continue;
        }
        // Stored before the look at g_uninterruptible, which the main thread
        // sets before it looks at g_stop_signal: one of the two sees the other.
        const int earlier = g_stop_signal.exchange(signal);
        if (earlier != 0 || g_uninterruptible.load()) {
            abandon_display(earlier != 0 ? "interrupted again: leaving without waiting for the jobs"
                                         : "interrupted while a job was starting");
            die_by(signal);
        }
        const char byte = 1;
        // A write that fails finds the pipe full: a wake-up is already due.
        [[maybe_unused]] const ssize_t written = write(g_wake[1], &byte, 1);
    }
    return nullptr;
}

} // namespace

void watch_stop_signals() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t watcher{};
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0 || pthread_create(&watcher, nullptr, watch, nullptr) != 0) {
        // Without a watcher the signals keep their default action.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(watcher);
}

int stop_signal() {
    return g_stop_signal.load();
}

void wait_for_stop_signal(int64_t wait_ms) {
    pollfd wake{g_wake[0], POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(wait_ms)) > 0) {
        char bytes[16];
        while (read(g_wake[0], bytes, sizeof bytes) > 0) {
        }
    }
}

bool begin_uninterruptible() {
    g_uninterruptible.store(true);
    if (g_stop_signal.load() == 0) return true;
    g_uninterruptible.store(false);
    return false;
}

void end_uninterruptible() {
    g_uninterruptible.store(false);
}

void end_by_stop_signal() {
    if (const int signal = g_stop_signal.load()) die_by(signal);
}
