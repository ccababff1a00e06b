/*
 * Checks the creation time CFileInfo reports: for a directory made between two clock readings it
 * lies within them, ends included because time_t counts whole seconds, and for a missing path it
 * is zero.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "FileInfo.h"
#include "common/Fixture.h"

namespace {

TEST(FileInfo, CreateTimeOfAFreshEntryIsNowAndZeroWhenMissing)
{
    sgtest::TempDir dir;
    const time_t before = time(nullptr);
    sgtest::MakeDirs(dir / "crash/202401011200");
    const time_t after = time(nullptr);
    const zyn::CFileInfo info(dir / "crash/202401011200");
    EXPECT_TRUE(info.exists());
    EXPECT_GE(info.GetFileCreateTime().ToTime_t(), before);
    EXPECT_LE(info.GetFileCreateTime().ToTime_t(), after);

    const zyn::CFileInfo missing(dir / "missing");
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.GetFileCreateTime().ToTime_t(), 0);
}

}  // namespace
