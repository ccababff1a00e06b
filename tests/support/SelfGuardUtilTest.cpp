#include "SelfGuardUtil/SelfGuardUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "LogMessage.h"
#include "OstrumPathInfo.h"
#include "common/Fixture.h"
#include "module/SelfGuardState.h"
#include "module/Singleton.h"

namespace {

constexpr char kFlagFile[] = "sp";
constexpr char kFlagSetLog[] = "sp flag is set";

// The agent's client directory points at a fresh temporary directory for each test; the path
// object is created when the host has not made one and put back as it was afterwards.
class ServiceProtectFlagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_bCreatedPathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance() == nullptr;
        if (m_bCreatedPathInfo) {
            CSingleton<zyn::COstrumPathInfo>::NewInstance();
        }
        m_pPathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
        ASSERT_NE(m_pPathInfo, nullptr);
        m_strOldClientPath = m_pPathInfo->GetOstrumClientPath();
        m_pPathInfo->SetOstrumClientPath(m_clientDir.Path());
    }

    void TearDown() override
    {
        if (m_pPathInfo != nullptr) {
            m_pPathInfo->SetOstrumClientPath(m_strOldClientPath);
        }
        if (m_bCreatedPathInfo) {
            CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
        }
    }

    std::string FlagPath() const { return m_clientDir / kFlagFile; }

    sgtest::TempDir m_clientDir;
    zyn::COstrumPathInfo* m_pPathInfo = nullptr;
    bool m_bCreatedPathInfo = false;
    std::string m_strOldClientPath;
};

enum class FlagEntry { MISSING, FILE, DIRECTORY };

struct FlagCase {
    const char* name;
    FlagEntry entry;
    const char* content;
    bool expectSet;
};

const FlagCase kFlagCases[] = {
    {"exactly one", FlagEntry::FILE, "1", true},
    {"one and newline", FlagEntry::FILE, "1\n", false},
    {"blank before one", FlagEntry::FILE, " 1", false},
    {"eleven", FlagEntry::FILE, "11", false},
    {"zero", FlagEntry::FILE, "0", false},
    {"empty file", FlagEntry::FILE, "", false},
    {"missing", FlagEntry::MISSING, "", false},
    {"directory in its place", FlagEntry::DIRECTORY, "", false},
};

TEST_F(ServiceProtectFlagTest, FlagFileDecidesAndSetFlagIsLogged)
{
    for (const FlagCase& flagCase : kFlagCases) {
        SCOPED_TRACE(flagCase.name);
        sgtest::TempDir clientDir;
        m_pPathInfo->SetOstrumClientPath(clientDir.Path());
        const std::string flagPath = clientDir / kFlagFile;
        if (flagCase.entry == FlagEntry::FILE) {
            sgtest::WriteFile(flagPath, flagCase.content);
        } else if (flagCase.entry == FlagEntry::DIRECTORY) {
            sgtest::MakeDirs(flagPath);
        }

        zyn::CLogCapture capture;
        EXPECT_EQ(IsSetServiceProtectFlag(), flagCase.expectSet);
        EXPECT_EQ(IsDisableServiceProtect(), flagCase.expectSet);
        EXPECT_EQ(capture.Contains(kFlagSetLog, zyn::ZYN_LOG_INFO), flagCase.expectSet);
    }
}

// Nothing is cached: a changed file changes the answer on the next call.
TEST_F(ServiceProtectFlagTest, FlagFileIsReadOnEveryCall)
{
    sgtest::WriteFile(FlagPath(), "1");
    EXPECT_TRUE(IsDisableServiceProtect());
    sgtest::WriteFile(FlagPath(), "0");
    EXPECT_FALSE(IsDisableServiceProtect());
    sgtest::WriteFile(FlagPath(), "1");
    EXPECT_TRUE(IsSetServiceProtectFlag());
}

TEST_F(ServiceProtectFlagTest, DisableServiceProtectSucceedsAndChangesNothing)
{
    const SELF_GUARD_STATE state = GetSelfGuardState();
    const bool on = GetSelfGuardSwitch();
    const bool oldRemoved = OldQuorvaneIsUninstall();
    const bool force = IsForceToUninstall();

    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(DisableServiceProtect());
    }

    EXPECT_EQ(GetSelfGuardState(), state);
    EXPECT_EQ(GetSelfGuardSwitch(), on);
    EXPECT_EQ(OldQuorvaneIsUninstall(), oldRemoved);
    EXPECT_EQ(IsForceToUninstall(), force);
    EXPECT_FALSE(IsServiceProtectDisabled());
    EXPECT_FALSE(IsDisableServiceProtect());
}

}  // namespace
