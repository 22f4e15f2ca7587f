// Helpers for tests that run jobs through the public interface.
#ifndef HUSHREEL_TEST_JOB_H
#define HUSHREEL_TEST_JOB_H

#include <gtest/gtest.h>
#include <hushreel.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fixtures.h"

namespace fx {

// Polls until the job reaches a final state (or 60 s pass); returns it.
inline int32_t wait_final(int32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int32_t state = hushreel_status(id);
    while (state >= 0 && state < HUSHREEL_STATE_DONE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = hushreel_status(id);
    }
    return state;
}

// Expects the job to end done, frees it, and returns ffprobe's view of its
// output (null json when ffprobe cannot read it).
inline nlohmann::json probe_done_output(int32_t id, const std::string &out) {
    EXPECT_EQ(wait_final(id), HUSHREEL_STATE_DONE) << hushreel_result(id);
    hushreel_free(id);
    return ffprobe(out);
}

inline nlohmann::json parse(const char *text) {
    return nlohmann::json::parse(text);
}

// Frees every slot, so that a failed test leaves no job for the next one.
inline void free_all() {
    for (int32_t id = 0; id < 4; ++id)
        hushreel_free(id);
}

} // namespace fx

#endif
