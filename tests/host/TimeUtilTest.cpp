#include <gtest/gtest.h>

#include <ctime>

#include "TimeUtil.h"
#include "common/Fixture.h"

namespace {

TEST(TimeUtil, FormatTimeUsesTheLocalZone)
{
    {
        sgtest::ScopedEnv zone("TZ", "UTC");
        tzset();
        EXPECT_EQ(zyn::CTimeUtil::FormatTime(1700000000, "%Y-%m-%d %H:%M:%S"),
                  "2023-11-14 22:13:20");
    }
    tzset();
    EXPECT_EQ(zyn::CTimeUtil::QuickToString(1700000000), "1700000000");
    EXPECT_EQ(zyn::CTimeUtil::FormatTime(1700000000, ""), "");
}

}  // namespace
