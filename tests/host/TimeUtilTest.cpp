#include <gtest/gtest.h>

#include <ctime>

#include "FileInfo.h"
#include "FileUtil.h"
#include "HostTestControl.h"
#include "TimeUtil.h"
#include "common/Fixture.h"

namespace {

constexpr time_t kDaySeconds = 86400;
// Far more than writing a file takes.
constexpr time_t kSlackSeconds = 5;

class TimeUtil : public ::testing::Test {
protected:
    void TearDown() override { zyn::test::ResetAll(); }
};

TEST_F(TimeUtil, FormatTimeUsesTheLocalZone)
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

// The module compares "now" with file times (counter files, crash directories): the current
// time must run on the file times' clock, and its override must place a file at any age.
TEST_F(TimeUtil, CurrentTimeRunsOnTheFileTimesClockAndMovesWithItsOverride)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "counter", "11");
    sgtest::MakeDirs(dir / "crash/202401011200");
    const time_t stamps[] = {
        zyn::CFileUtil::GetFileLastModifiedTime(dir / "counter").ToTime_t(),
        zyn::CFileInfo(dir / "crash/202401011200").GetFileCreateTime().ToTime_t(),
    };
    for (const time_t stamp : stamps) {
        const time_t now = zyn::CTimeUtil::GetCurrentTime();
        EXPECT_GE(now, stamp);
        EXPECT_LE(now - stamp, kSlackSeconds);
    }

    for (const time_t age : {kDaySeconds - 1, kDaySeconds}) {
        zyn::test::SetCurrentTime(stamps[1] + age);
        EXPECT_EQ(zyn::CTimeUtil::GetCurrentTime() - stamps[1], age);
        EXPECT_EQ(zyn::CTimeUtil::QuickToString(zyn::CTimeUtil::GetCurrentTime()),
                  std::to_string(stamps[1] + age));
    }
}

}  // namespace
