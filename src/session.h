// The job slot table shared by the control functions, the worker and the
// reports. The caller's thread and one worker per slot share a slot without
// a lock: the fields that cross threads are accessed through std::atomic_ref,
// the worker stores the final state last with release ordering, and the
// caller loads the state with acquire ordering.
#ifndef HUSHREEL_SESSION_H
#define HUSHREEL_SESSION_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "copy_check.h"
#include "files.h"
#include "hushreel.h"
#include "media_input.h"

constexpr int MAX_SESSIONS = 4;
constexpr int PATH_CAP = 1200;
constexpr int MAX_PATH_LEN = 1198;
constexpr int ERROR_CAP = 256;
constexpr int PROGRESS_CAP = 512;
constexpr int RESULT_CAP = 4096;
constexpr int MAX_DROPPED_LISTED = 64;
constexpr uint32_t KNOWN_OPTIONS = HUSHREEL_KEEP_METADATA | HUSHREEL_DROP_UNSTORABLE | HUSHREEL_DURABLE |
                                   HUSHREEL_ALLOW_NO_AUDIO | HUSHREEL_FAIL_EMPTY | HUSHREEL_VERIFY;

constexpr int32_t STATE_PENDING = HUSHREEL_STATE_PENDING;
constexpr int32_t STATE_RUNNING = HUSHREEL_STATE_RUNNING;
constexpr int32_t STATE_DONE = HUSHREEL_STATE_DONE;
constexpr int32_t STATE_CANCELLED = HUSHREEL_STATE_CANCELLED;
constexpr int32_t STATE_FAILED = HUSHREEL_STATE_FAILED;

constexpr int32_t ERR_ARGS = HUSHREEL_ERR_ARGS;
constexpr int32_t ERR_BUSY = HUSHREEL_ERR_BUSY;
constexpr int32_t ERR_OPEN = HUSHREEL_ERR_OPEN;
constexpr int32_t ERR_THREAD = HUSHREEL_ERR_THREAD;
constexpr int32_t ERR_NO_VIDEO = HUSHREEL_ERR_NO_VIDEO;
constexpr int32_t ERR_NO_AUDIO = HUSHREEL_ERR_NO_AUDIO;

struct worker;
struct box_plan;
struct AVFormatContext;

struct session {
    int32_t in_use;
    alignas(4) int32_t state;            // atomic: worker writes, caller reads
    alignas(4) int32_t cancel_requested; // atomic: caller writes, worker reads
    int32_t in_fd;                       // the input the start checked; the worker's, closed in its release
    AVFormatContext *input;              // the start's look at it, stream info read; the worker's from its start
    box_plan *box;          // the copy by boxes planned at the start, or null; the worker's, freed in its release
    input_parts parts;      // the files the input names; the worker's, released in its release
    output_place out_place; // where the output lands, as the start resolved it; closed by free
    char in_path[PATH_CAP];
    char out_path[PATH_CAP];
    alignas(8) int64_t processed_ms;     // atomic
    alignas(8) int64_t total_ms;         // atomic
    alignas(8) int64_t packets;          // atomic
    int64_t in_size_bytes;               // written before the worker exists
    alignas(8) int64_t out_size_bytes;   // atomic
    alignas(8) int64_t parts_size_bytes; // atomic: the files the input names that a done job read (parts)
    alignas(8) int64_t elapsed_ms;       // atomic
    char error[ERROR_CAP];               // written before the final state only
    uint32_t options;                    // HUSHREEL_* option bits; written before the worker exists
    bool extended_report;                // started by hushreel_start_with: report the members below
    bool by_boxes;                       // the job copies by boxes; written before the worker exists
    bool output_left;                    // a failed job left its new output in place; before the final state only
    bool failed_on_part;                 // error is a part of the input (parts.failed); before the final state only
    int32_t failure_code;                // AVERROR behind error, 0 for none; before the final state only
    int32_t refused_stream;              // input index the header refused, or -1; before the final state only
    const char *refused_codec;           // that stream's codec name, static; before the final state only
    const char *refused_format;          // the muxer that refused it, static; before the final state only
    // What the read-back (HUSHREEL_VERIFY) found; before the final state only:
    int64_t verified_packets;                    // compared, when equal
    int64_t difference_packet;                   // the first difference's packet number from 0, or -1
    int32_t verified_streams;                    // compared, when equal
    int32_t difference_stream;                   // the first difference's input index, or -1
    char difference[DIFFERENCE_CAP];             // what differed; empty for none
    int32_t dropped_streams[MAX_DROPPED_LISTED]; // input indexes left out, the first ones
    alignas(4) int32_t dropped_count;            // atomic, release: every stream left out, listed or not
    char progress_json[PROGRESS_CAP];
    char result_json[RESULT_CAP];
    struct worker *worker; // owning; null while the slot has no thread
};

struct worker {
    pthread_t thread;
    void (*entry)(session *);
    session *arg;
};

extern session g_sessions[MAX_SESSIONS];

// Returns the slot that a valid id names, or null: the id is in 0..3 (one
// unsigned comparison rejects negatives too) and the slot is in use.
session *session_for_id(int32_t id);

template <typename T> T load_relaxed(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <typename T> void store_relaxed(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

inline int32_t load_state(session *s) {
    return std::atomic_ref<int32_t>(s->state).load(std::memory_order_acquire);
}

inline void store_state(session *s, int32_t state) {
    std::atomic_ref<int32_t>(s->state).store(state, std::memory_order_release);
}

// The worker's body: carries out the job of one slot, stores its final state
// last and returns.
void mute_thread(session *s);

#endif
