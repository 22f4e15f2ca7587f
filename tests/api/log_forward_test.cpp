// hushreel_log_forward(): FFmpeg's lines at or below FFmpeg's log level reach
// the handler unchanged, the others never do, and a null handler drops all.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hushreel.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::vector<std::pair<int, std::string>> g_lines;

void keep_line(void *, int level, const char *fmt, va_list args) {
    char text[128];
    std::vsnprintf(text, sizeof text, fmt, args);
    g_lines.emplace_back(level, text);
}

TEST(LogForward, PassesOnOnlyTheLinesWithinFfmpegsLevel) {
    const int saved_level = av_log_get_level();
    av_log_set_callback(hushreel_log_forward);
    hushreel_log_forward_to(keep_line);
    av_log_set_level(AV_LOG_WARNING);
    g_lines.clear();
    av_log(nullptr, AV_LOG_ERROR, "error %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "warning %s\n", "two");
    av_log(nullptr, AV_LOG_INFO, "info\n");
    av_log(nullptr, AV_LOG_TRACE, "per packet\n");
    // A colour hint in the bits above the level does not change the level.
    av_log(nullptr, AV_LOG_C(134) | AV_LOG_WARNING, "tinted\n");
    av_log(nullptr, AV_LOG_C(134) | AV_LOG_INFO, "tinted info\n");
    const std::vector<std::pair<int, std::string>> expected = {
        {AV_LOG_ERROR, "error 1\n"}, {AV_LOG_WARNING, "warning two\n"}, {AV_LOG_C(134) | AV_LOG_WARNING, "tinted\n"}};
    EXPECT_EQ(g_lines, expected);

    hushreel_log_forward_to(nullptr);
    av_log(nullptr, AV_LOG_ERROR, "dropped\n");
    EXPECT_EQ(g_lines.size(), expected.size());
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(saved_level);
}

} // namespace
