/*
 * Checks how the content of one flag file in the client directory decides what
 * IsSetServiceProtectFlag and IsDisableServiceProtect return. The fixture points the agent's paths
 * at a temporary directory and the tests write the file there. The functions take no path, so the
 * override has to be in place before they are called. The last test compares the guard state
 * before and after DisableServiceProtect.
 */
#include "SelfGuardUtil/ServiceProtectFlag.h"

#include <gtest/gtest.h>

#include <string>

#include "LogMessage.h"
#include "common/Fixture.h"
#include "common/ScopedAgentPaths.h"
#include "state/SelfGuardState.h"

namespace {

using sgtest::Entry;

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";
constexpr char kFlagFile[] = "sp";
constexpr char kFlagSetLog[] = "sp flag is set";

// The agent's client directory is a fresh temporary directory for each test.
class ServiceProtectFlagTest : public ::testing::Test {
protected:
    void SetUp() override { m_paths->SetOstrumClientPath(m_clientDir.Path()); }

    std::string FlagPath() const { return m_clientDir / kFlagFile; }

    sgtest::ScopedAgentPaths m_paths;
    sgtest::TempDir m_clientDir;
};

struct FlagCase {
    const char* name;
    Entry entry;
    const char* content;
    bool expectSet;
};

// The whole content has to equal "1": "11" is refused although it starts with 1, and "1\n" because
// the newline is not trimmed.
const FlagCase kFlagCases[] = {
    {"exactly one", Entry::FILE, "1", true},
    {"one and newline", Entry::FILE, "1\n", false},
    {"blank before one", Entry::FILE, " 1", false},
    {"eleven", Entry::FILE, "11", false},
    {"zero", Entry::FILE, "0", false},
    {"empty file", Entry::FILE, "", false},
    {"missing", Entry::MISSING, "", false},
    {"directory in its place", Entry::DIRECTORY, "", false},
};

TEST_F(ServiceProtectFlagTest, FlagFileDecidesAndSetFlagIsLogged)
{
    for (const FlagCase& flagCase : kFlagCases) {
        SCOPED_TRACE(flagCase.name);
        // A new directory per row keeps one row's entry from reaching the next; the missing row
        // relies on that.
        sgtest::TempDir clientDir;
        m_paths->SetOstrumClientPath(clientDir.Path());
        sgtest::MakeEntry(clientDir / kFlagFile, flagCase.entry, flagCase.content);

        zyn::CLogCapture capture;
        EXPECT_EQ(IsSetServiceProtectFlag(), flagCase.expectSet);
        EXPECT_EQ(IsDisableServiceProtect(), flagCase.expectSet);
        // Rows with expectSet false also require that the line is absent.
        EXPECT_EQ(capture.HasLine(kLogSource, zyn::ZYN_LOG_INFO, kFlagSetLog), flagCase.expectSet);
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
    // No test code wrote a flag file here, so this would turn true if DisableServiceProtect had
    // written "1" to it.
    EXPECT_FALSE(IsDisableServiceProtect());
}

}  // namespace
