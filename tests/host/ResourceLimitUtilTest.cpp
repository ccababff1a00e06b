/*
 * Checks that the cgroup task file found for this process lists its pid, and skips the test where
 * no such file is visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileUtil.h"
#include "ResourceLimitUtil.h"

namespace {

constexpr std::size_t kLimit = 65536;

TEST(ResourceLimitUtil, CgroupTaskFileListsThisProcess)
{
    std::string path;
    if (!zyn::GetResourceLimitUtil()->GetCgroupPath(path)) {
        GTEST_SKIP() << "no cgroup task file of this process is visible";
    }
    std::vector<std::string> pids;
    ASSERT_TRUE(zyn::CFileUtil::ReadFileLineToList(path, pids, kLimit)) << path;
    // The file is read as lines of text, so the pid is compared as text.
    EXPECT_THAT(pids, ::testing::Contains(std::to_string(getpid()))) << path;
    EXPECT_EQ(zyn::GetResourceLimitUtil()->GetResourceLimitText(), "");
}

}  // namespace
