// The progress percentage: processed of total, multiplied first, capped at
// 100.0 and forced to 100.0 for a done job, as printed in the progress report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "report.h"
#include "session.h"

namespace {

struct percent_case {
    int64_t processed_ms;
    int64_t total_ms;
    int32_t state;
    const char *printed;
};

const percent_case PERCENT_CASES[] = {
    {250, 400, STATE_RUNNING, "62.5"},
    {1, 3, STATE_RUNNING, "33.3"},
    {2, 3, STATE_RUNNING, "66.7"},
    {199, 200, STATE_RUNNING, "99.5"},
    {199, 200, STATE_DONE, "100.0"},
    {199, 200, STATE_CANCELLED, "99.5"},
    {199, 200, STATE_FAILED, "99.5"},
    {500, 400, STATE_RUNNING, "100.0"},
    {INT64_MAX, 1, STATE_RUNNING, "100.0"},
    {0, 0, STATE_RUNNING, "0.0"},
    {1, 0, STATE_RUNNING, "100.0"},
    {0, -40, STATE_RUNNING, "0.0"},
    {7, -40, STATE_RUNNING, "100.0"},
    {0, 0, STATE_PENDING, "0.0"},
    {0, 400, STATE_DONE, "100.0"},
    {0, 0, STATE_DONE, "100.0"},
    {1999, 2000, STATE_RUNNING, "100.0"}, // 99.95 rounds up, though not done
    {19989, 20000, STATE_RUNNING, "99.9"},
    // Exact ties, where dividing first would land on the other side.
    {23, 80, STATE_RUNNING, "28.8"},
    {49, 80, STATE_RUNNING, "61.2"},
    {51, 80, STATE_RUNNING, "63.8"},
};

std::string expected_progress(const percent_case &c, int64_t packets) {
    return "{\"state\":" + std::to_string(c.state) + ",\"percent\":" + c.printed +
           ",\"processed_ms\":" + std::to_string(c.processed_ms) + ",\"total_ms\":" + std::to_string(c.total_ms) +
           ",\"packets\":" + std::to_string(packets) + "}";
}

TEST(Percent, PrintedByTheRule) {
    for (const percent_case &c : PERCENT_CASES) {
        SCOPED_TRACE(expected_progress(c, 0));
        char text[32];
        format_fixed(progress_percent(c.processed_ms, c.total_ms, c.state), 1, text, sizeof text);
        EXPECT_STREQ(text, c.printed);
    }
}

// The same table through the progress report of a slot that holds the
// figures, so the report is shown to print what the rule gives.
TEST(Percent, ProgressReportPrintsTheRule) {
    session &s = g_sessions[0];
    for (const percent_case &c : PERCENT_CASES) {
        std::memset(&s, 0, sizeof s);
        s.in_use = 1;
        s.state = c.state;
        s.processed_ms = c.processed_ms;
        s.total_ms = c.total_ms;
        s.packets = 42;
        EXPECT_EQ(hushreel_progress(0), expected_progress(c, 42));
    }
    std::memset(&s, 0, sizeof s);
}

} // namespace
