/*
 * Checks that json_escape puts a backslash before a double quote.
 */
#include <gtest/gtest.h>

#include "report.h"

TEST(SmokeUnit, Escape) {
    char buf[16];
    json_escape("a\"b", buf, sizeof buf);
    EXPECT_STREQ(buf, "a\\\"b");
}
