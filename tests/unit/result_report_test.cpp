// The result report's two forms, on slots that hold figures no real job
// reaches on demand: a pending job, the longest escaped path, a failure text
// made only of characters that need escaping.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "session.h"

namespace {

session &forge_slot(int32_t state) {
    session &s = g_sessions[1];
    std::memset(&s, 0, sizeof s);
    s.in_use = 1;
    s.state = state;
    return s;
}

struct full_form_case {
    int32_t state;
    int64_t in_size, out_size, packets, elapsed_ms, total_ms;
    const char *expected;
};

TEST(ResultReport, FullFormForEveryStateButFailed) {
    const full_form_case cases[] = {
        {STATE_PENDING, 1234, 0, 0, 0, 0,
         "{\"state\":0,\"ok\":false,\"out_path\":\"o.mkv\",\"out_size_bytes\":0,\"in_size_bytes\":1234,"
         "\"bytes_saved\":0,\"duration_ms\":0,\"packets_written\":0,\"elapsed_ms\":0}"},
        {STATE_RUNNING, 1234, 0, 17, 0, 2023,
         "{\"state\":2,\"ok\":false,\"out_path\":\"o.mkv\",\"out_size_bytes\":0,\"in_size_bytes\":1234,"
         "\"bytes_saved\":0,\"duration_ms\":2023,\"packets_written\":17,\"elapsed_ms\":0}"},
        {STATE_DONE, 1000, 400, 52, 9, 2023,
         "{\"state\":3,\"ok\":true,\"out_path\":\"o.mkv\",\"out_size_bytes\":400,\"in_size_bytes\":1000,"
         "\"bytes_saved\":600,\"duration_ms\":2023,\"packets_written\":52,\"elapsed_ms\":9}"},
        {STATE_DONE, 1000, 1001, 52, 9, 2023,
         "{\"state\":3,\"ok\":true,\"out_path\":\"o.mkv\",\"out_size_bytes\":1001,\"in_size_bytes\":1000,"
         "\"bytes_saved\":0,\"duration_ms\":2023,\"packets_written\":52,\"elapsed_ms\":9}"},
        {STATE_CANCELLED, 1000, 0, 5, 0, 2023,
         "{\"state\":4,\"ok\":false,\"out_path\":\"o.mkv\",\"out_size_bytes\":0,\"in_size_bytes\":1000,"
         "\"bytes_saved\":0,\"duration_ms\":2023,\"packets_written\":5,\"elapsed_ms\":0}"},
    };
    for (const full_form_case &c : cases) {
        session &s = forge_slot(c.state);
        std::strcpy(s.out_path, "o.mkv");
        std::strcpy(s.error, "left over, never shown");
        s.in_size_bytes = c.in_size;
        s.out_size_bytes = c.out_size;
        s.packets = c.packets;
        s.elapsed_ms = c.elapsed_ms;
        s.total_ms = c.total_ms;
        EXPECT_STREQ(hushreel_result(1), c.expected);
    }
    g_sessions[1].in_use = 0;
}

// The longest path, made only of bytes that need escaping, is cut at the
// escaper's bound for the path without splitting an escape; the report stays
// whole JSON.
TEST(ResultReport, LongestEscapedPathIsCutBetweenEscapes) {
    const struct {
        char byte;
        size_t whole;
    } cases[] = {{'"', 1023}, {'\t', 341}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        session &s = forge_slot(STATE_DONE);
        std::memset(s.out_path, c.byte, MAX_PATH_LEN);
        s.in_size_bytes = INT64_MAX;
        s.out_size_bytes = 1;
        s.packets = INT64_MAX;
        s.elapsed_ms = INT64_MAX;
        s.total_ms = INT64_MAX;
        const char *text = hushreel_result(1);
        ASSERT_LT(std::strlen(text), static_cast<size_t>(RESULT_CAP));
        const auto report = nlohmann::json::parse(text);
        EXPECT_EQ(report["out_path"], std::string(c.whole, c.byte));
        EXPECT_EQ(report["bytes_saved"], INT64_MAX - 1);
        EXPECT_EQ(report["packets_written"], INT64_MAX);
        s.in_use = 0;
    }
}

// A failure text of the slot's full length comes out whole even when every
// byte of it needs a backslash.
TEST(ResultReport, FailureTextComesOutWhole) {
    session &s = forge_slot(STATE_FAILED);
    std::string text;
    for (int i = 0; i < ERROR_CAP - 1; ++i)
        text += i % 2 ? '\\' : '"';
    std::memcpy(s.error, text.c_str(), text.size() + 1);
    std::strcpy(s.out_path, "o.mkv");
    const auto report = nlohmann::json::parse(hushreel_result(1));
    EXPECT_EQ(report, (nlohmann::json{{"state", 5}, {"ok", false}, {"error", text}}));
    s.in_use = 0;
}

// A job of the extended start lists what it left out as the last member;
// past the listed indexes it counts the rest, with the longest path, so no
// report is ever cut. A refused header names the stream.
TEST(ResultReport, ExtendedStartListsDroppedStreamsWhole) {
    session &s = forge_slot(STATE_RUNNING);
    s.extended_report = true;
    std::memset(s.out_path, '"', MAX_PATH_LEN);
    EXPECT_EQ(nlohmann::json::parse(hushreel_result(1))["dropped_streams"], nlohmann::json::array());

    s.state = STATE_DONE;
    for (int i = 0; i < MAX_DROPPED_LISTED; ++i)
        s.dropped_streams[i] = 1000000000 + i;
    s.dropped_count = MAX_DROPPED_LISTED + 7;
    const char *text = hushreel_result(1);
    const auto report = nlohmann::json::parse(text);
    ASSERT_EQ(report["dropped_streams"].size(), static_cast<size_t>(MAX_DROPPED_LISTED));
    EXPECT_EQ(report["dropped_streams"][63], 1000000063);
    EXPECT_EQ(report["dropped_more"], 7);
    EXPECT_EQ(std::string(text).rfind(",\"dropped_more\":7}"), std::strlen(text) - 18);

    s.state = STATE_FAILED;
    std::strcpy(s.error, "write header failed");
    s.refused_stream = 2;
    EXPECT_STREQ(hushreel_result(1),
                 "{\"state\":5,\"ok\":false,\"error\":\"write header failed\",\"refused_stream\":2}");
    s.extended_report = false;
    EXPECT_STREQ(hushreel_result(1), "{\"state\":5,\"ok\":false,\"error\":\"write header failed\"}");
    s.in_use = 0;
}

} // namespace
