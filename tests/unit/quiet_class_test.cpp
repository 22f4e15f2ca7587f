// The trial headers' quiet class: a copy that libavutil reads no further
// than the fields this library was built with.
#include <gtest/gtest.h>

#include <cstddef>

#include "stream_trials.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace {

const char *made_up_name(void *) {
    return "made-up";
}

TEST(QuietClass, ClaimsTheBuiltVersionOrStaysOut) {
    // The major number sits in the highest bits of a version, so one major up or down is newer or
    // older whatever the minor and micro numbers are.
    struct {
        const char *what;
        int version;
        bool quietened;
    } const cases[] = {
        {"older than the build", AV_VERSION_INT(LIBAVUTIL_VERSION_MAJOR - 1, 0, 0), true},
        {"the build's own", LIBAVUTIL_VERSION_INT, true},
        {"newer than the build", AV_VERSION_INT(LIBAVUTIL_VERSION_MAJOR + 1, 0, 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AVClass base{};
        base.class_name = "made-up";
        base.item_name = made_up_name;
        base.version = c.version;
        // Zero differs from the offset expected below, because seek2any is not the first field of
        // AVFormatContext; a copy left unchanged would be noticed.
        base.log_level_offset_offset = 0;
        AVClass storage{};
        const AVClass *quiet = quiet_class(&base, &storage);
        if (!c.quietened) {
            EXPECT_EQ(quiet, &base);
            continue;
        }
        ASSERT_EQ(quiet, &storage);
        // Even for an older base the copy must state the build's version, while the name and the
        // callback come from the base.
        EXPECT_EQ(quiet->version, LIBAVUTIL_VERSION_INT);
        EXPECT_EQ(quiet->log_level_offset_offset, static_cast<int>(offsetof(AVFormatContext, seek2any)));
        EXPECT_STREQ(quiet->class_name, "made-up");
        EXPECT_EQ(quiet->item_name, made_up_name);
    }
}

} // namespace
