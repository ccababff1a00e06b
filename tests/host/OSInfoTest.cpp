/*
 * Checks that the distribution lookup on the machine running the test gives a non-empty,
 * lower-case name without a hyphen, and skips where /etc/os-release cannot be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "FileUtil.h"
#include "OSInfo.h"
#include "StringUtil.h"

namespace {

constexpr std::size_t kLimit = 65536;

TEST(OSInfo, OsInfoNamesThisDistribution)
{
    std::string content;
    if (!zyn::CFileUtil::ReadFullFile("/etc/os-release", content, kLimit)) {
        GTEST_SKIP() << "no /etc/os-release";
    }
    std::string name;
    std::string version;
    ASSERT_TRUE(zyn::COSInfo::GetLinuxOSInfo(name, version));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('-'), std::string::npos);
    std::string lower;
    zyn::CStringUtil::ToLower(name, lower);
    EXPECT_EQ(name, lower);
}

}  // namespace
