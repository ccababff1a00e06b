/*
 * Checks that the test overrides for system name, clocks, disk, program path and cgroup take
 * effect, and that ResetAll() brings back the machine's own answers. The real values are read
 * first, since they can be compared with only if taken before an override is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "HostTestControl.h"
#include "OSInfo.h"
#include "ResourceLimitUtil.h"
#include "TickClock.h"
#include "TimeUtil.h"
#include "ToolUtil.h"

namespace {

// The overrides outlast the test that set them, so they are also reset after one that an assertion
// ended early.
class HostTestControlTest : public ::testing::Test {
protected:
    void TearDown() override { zyn::test::ResetAll(); }
};

TEST_F(HostTestControlTest, ResetAllRestoresTheRealMachine)
{
    std::string realName;
    std::string realVersion;
    const bool realOk = zyn::COSInfo::GetLinuxOSInfo(realName, realVersion);
    const std::string realPath = zyn::CToolUtil::GetApplicationFilePath();

    zyn::test::SetOSInfo("rocky_linux", "8.9", true);
    zyn::test::SetOsClock(5);
    zyn::test::SetDiskFull(true, true);
    zyn::test::SetDiskFreeSpace(1, true);
    zyn::test::SetApplicationFilePath("/opt/agent/Braxell");
    zyn::test::SetCgroupPath("/sys/fs/cgroup/agent/cgroup.procs", true);
    zyn::test::SetCurrentTime(12345);
    std::string name;
    std::string version;
    bool full = false;
    std::string cgroup;
    ASSERT_TRUE(zyn::COSInfo::GetLinuxOSInfo(name, version));
    EXPECT_EQ(name + " " + version, "rocky_linux 8.9");
    EXPECT_EQ(zyn::CGetTickClock::GetOsClock(), 5U);
    EXPECT_TRUE(zyn::CToolUtil::IsDiskFull(full) && full);
    EXPECT_TRUE(zyn::GetResourceLimitUtil()->GetCgroupPath(cgroup));
    EXPECT_EQ(cgroup, "/sys/fs/cgroup/agent/cgroup.procs");
    EXPECT_EQ(zyn::CTimeUtil::GetCurrentTime(), 12345);

    zyn::test::ResetAll();
    EXPECT_EQ(zyn::COSInfo::GetLinuxOSInfo(name, version), realOk);
    EXPECT_EQ(name, realName);
    EXPECT_EQ(zyn::CToolUtil::GetApplicationFilePath(), realPath);
    // The real clocks move on, so they are only compared with the small values set above.
    EXPECT_GT(zyn::CGetTickClock::GetOsClock(), 5U);
    EXPECT_GT(zyn::CTimeUtil::GetCurrentTime(), 12345);
    uint64_t freeBytes = 0;
    EXPECT_TRUE(zyn::CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr, ""));
    // Any real amount exceeds the single byte set above.
    EXPECT_GT(freeBytes, 1U);
}

}  // namespace
