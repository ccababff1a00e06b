/*
 * Checks the files that steer the relaunch of plugins after a reboot: a switch, a plugin list, one
 * launch counter per plugin and a daily counter, all kept in the client directory. The tests write
 * through CLaunchPluginAfterRebootConfig or put files in place directly, then compare what is read
 * back, what lies on disk and which lines were logged. Values are stored scrambled, and a missing
 * or unreadable file falls back to a default: relaunch on, empty list, count 0. Accepting a new
 * list removes the counters of the plugins it names, and storing a plugin's counter also raises
 * the daily one, once per process. That process-wide state makes some results depend on which
 * cases ran before.
 */
#include "relaunch/LaunchPluginAfterRebootConfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "RelaunchFixture.h"
#include "SelfGuardUtil/ServiceProtectFlag.h"
#include "common/Fixture.h"
#include "relaunch/ScrambledFile.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";
constexpr char kSwitchFile[] = "plugin_launch_switch";
constexpr char kConfigFile[] = "plugin_launch_config";
constexpr char kDailyFile[] = "total_plugin_launch_count";
// "1" scrambled: 0x31 ^ 0x5A.
constexpr char kScrambledOne[] = "\x6B";
constexpr time_t kNow = 1700000000;
// Two valid entries; quorvane comes first, which matters where its counter cannot be removed and
// vexscan's still must be.
constexpr char kTwoPlugins[] =
    R"({"plugins":[{"pluginName":"quorvane","path":"bin/Braxell","count":3},)"
    R"({"pluginName":"vexscan","path":"plugins/vexscan/vexscan","count":5}]})";

class LaunchPluginAfterRebootConfigTest : public ::testing::Test {
protected:
    void TearDown() override { zyn::test::ResetAll(); }

    // True when the only lines of this source are exactly these, in order.
    bool Logged(const sgtest::LogLines& lines) const
    {
        // Compares the whole list, so an extra line, a missing one or another order fails;
        // Logged({}) demands silence.
        return sgtest::LinesFrom(m_log, kLogSource) == lines;
    }

    // Sets the directory the code under test uses. A ClientDir made inside a test takes over from
    // this one, which gives each table row an empty directory.
    sgtest::ClientDir m_client;
    CLaunchPluginAfterRebootConfig m_config;
    // Captures from before the test body starts, so Logged judges all lines of the test so far,
    // not just those of the last call.
    zyn::CLogCapture m_log;
};

TEST_F(LaunchPluginAfterRebootConfigTest, FilesLiveInTheClientDirectory)
{
    EXPECT_EQ(GetPluginLaunchSwitchPath(), m_client / kSwitchFile);
    EXPECT_EQ(GetPluginLaunchConfigPath(), m_client / kConfigFile);
    EXPECT_EQ(GetPluginLaunchCountForOneDayPath(), m_client / kDailyFile);
    EXPECT_EQ(GetPluginLaunchCountPath("vexscan"), m_client / "vexscan");
    // A name that climbs out of the directory, or that belongs to one of the module's own files,
    // gets an empty path; callers treat that as having no counter.
    EXPECT_EQ(GetPluginLaunchCountPath("../vexscan"), "");
    EXPECT_EQ(GetPluginLaunchCountPath("shutdown"), "");
}

TEST_F(LaunchPluginAfterRebootConfigTest, WithoutClientDirectoryNothingIsWrittenAnywhere)
{
    // With an empty directory, simple joining would give "/plugin_launch_switch", a path in the
    // root of the file system.
    m_client.PathInfo().SetOstrumClientPath("");
    // Asserted first: with a path in the root of the file system the writes below would land
    // there.
    ASSERT_EQ(GetPluginLaunchSwitchPath(), "");
    ASSERT_EQ(GetPluginLaunchConfigPath(), "");
    ASSERT_EQ(GetPluginLaunchCountForOneDayPath(), "");
    ASSERT_EQ(GetPluginLaunchCountPath("vexscan"), "");

    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::UpdateConfig(kTwoPlugins));
    EXPECT_FALSE(m_config.WritePluginLaunchCount("vexscan", 1));
    // Reads still answer without a directory, with the same defaults as for missing files.
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
    EXPECT_TRUE(m_config.LoadConfig().empty());
    for (const char* file : {"/plugin_launch_switch", "/plugin_launch_config", "/vexscan"}) {
        EXPECT_FALSE(sgtest::Exists(file)) << file;
    }
}

// ---- Switch ----------------------------------------------------------------------------------

TEST_F(LaunchPluginAfterRebootConfigTest, OnlyAStoredOneSwitchesTheRelaunchOff)
{
    struct SwitchCase {
        const char* name;
        bool present;
        std::string content;
        bool enabled;
    };
    // The unscrambled text must parse to the number 1, so "01" switches off as well. A plain "1"
    // does not: 0x31 ^ 0x5A is 0x6B, the letter k, which is no number. Whatever cannot be read as
    // 1 leaves the relaunch on.
    const SwitchCase cases[] = {
        {"missing", false, "", true},
        {"one", true, kScrambledOne, false},
        {"one with a leading zero", true, EncryptOrDecryptSring("01"), false},
        {"two", true, EncryptOrDecryptSring("2"), true},
        {"zero", true, EncryptOrDecryptSring("0"), true},
        {"empty", true, "", true},
        {"one stored unscrambled", true, "1", true},
        {"not a number", true, EncryptOrDecryptSring("off"), true},
    };
    for (const SwitchCase& switchCase : cases) {
        SCOPED_TRACE(switchCase.name);
        sgtest::ClientDir client;
        if (switchCase.present) {
            sgtest::WriteFile(client / kSwitchFile, switchCase.content);
        }
        EXPECT_EQ(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch(), switchCase.enabled);
    }
}

TEST_F(LaunchPluginAfterRebootConfigTest, SwitchingOffStoresOneAndOnRemovesTheFile)
{
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    EXPECT_EQ(sgtest::ReadFile(m_client / kSwitchFile), kScrambledOne);
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());

    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(true));
    EXPECT_FALSE(sgtest::Exists(m_client / kSwitchFile));
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());

    // The file is already gone; switching on again still succeeds and logs nothing, so the call
    // can be repeated.
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(true));
    EXPECT_TRUE(Logged({}));
}

// Links planted at the relaunch files send no write elsewhere: each file is replaced whole.
TEST_F(LaunchPluginAfterRebootConfigTest, LinksAtTheRelaunchFilesAreReplacedNotFollowed)
{
    const sgtest::TempDir outside;
    // The links point at names that do not exist in the outside directory. A write that followed
    // one would create its target there, which the emptiness check below would find.
    for (const char* file : {kSwitchFile, kConfigFile, kDailyFile, "vexscan"}) {
        sgtest::Symlink(outside / file, m_client / file);
    }
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::UpdateConfig(kTwoPlugins));
    // The reset took the counter's link away; it is planted again.
    sgtest::Symlink(outside / "vexscan", m_client / "vexscan");
    // Raised directly, because WritePluginLaunchCount raises the daily counter only if this
    // process has not done so yet.
    ASSERT_TRUE(m_config.IncreaceLaunchCountForOneDay());
    ASSERT_TRUE(m_config.WritePluginLaunchCount("vexscan", 2));

    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
    EXPECT_EQ(m_config.LoadConfig().size(), 2u);
    EXPECT_EQ(m_config.ReadPluginLaunchCount("vexscan"), 2);
    // The count is 1, or 2 when the next write was also the first of this process to raise it; the
    // order of the cases decides, so only the lower bound is checked.
    EXPECT_GE(m_config.ReadLaunchCountForOneDay(), 1);
    for (const char* file : {kSwitchFile, kConfigFile, kDailyFile, "vexscan"}) {
        // symlink_status looks at the entry itself; status would follow a link and report on its
        // target.
        EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(m_client / file)))
            << file;
    }
}

// The switch is rewritten "off" over and over while it is read: a reader never finds it half
// written, which would read as "on".
TEST(LaunchPluginAfterRebootConfigThreads, SwitchRewrittenOffIsNeverReadAsOn)
{
    constexpr int kRewrites = 2000;
    const sgtest::ClientDir client;
    // Stored before the writer starts, because a missing file reads as on and would count as a
    // false failure.
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRewrites; ++i) {
            EXPECT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
        }
        done = true;
    });
    int reads = 0;
    int readAsOn = 0;
    // The second condition forces at least one read, even if the writer ends before this loop
    // begins.
    while (!done || reads == 0) {
        // The bool adds 1 for every read that found the relaunch on; one such read is enough to
        // fail.
        readAsOn += CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch();
        ++reads;
    }
    // Joined before the test returns, since the writer uses done by reference.
    writer.join();
    EXPECT_EQ(readAsOn, 0) << "of " << reads << " reads";
    // This test has no fixture whose TearDown would do it.
    zyn::test::ResetAll();
}

TEST_F(LaunchPluginAfterRebootConfigTest, SwitchThatCannotBeWrittenIsLogged)
{
    // A directory under the file's name makes the write fail even for root, whom file permissions
    // would not stop.
    sgtest::MakeDirs(m_client / kSwitchFile);
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "write fail for " + (m_client / kSwitchFile)}}));
    // A directory in its place is no switch file: on, and nothing to remove.
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(true));
}

TEST_F(LaunchPluginAfterRebootConfigTest, SwitchThatCannotBeRemovedIsLoggedAndStaysOff)
{
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    // An immutable file cannot be deleted, replaced or written, not even by root. The guard is a
    // local of the test, so it ends before the fixture's m_client does.
    const sgtest::ScopedImmutable immutable(m_client / kSwitchFile);
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root and a file system that has it";
    }
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(true));
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "remove fail for " + (m_client / kSwitchFile)}}));
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
}

// ---- Plugin list -----------------------------------------------------------------------------

TEST_F(LaunchPluginAfterRebootConfigTest, AcceptedListIsStoredScrambledAndLoadedBack)
{
    // No list yet is a normal state: the result is empty, and the check at the end shows that no
    // line was logged for it.
    EXPECT_TRUE(m_config.LoadConfig().empty());
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::UpdateConfig(kTwoPlugins));
    const std::string stored = sgtest::ReadFile(m_client / kConfigFile);
    EXPECT_NE(stored, kTwoPlugins);
    // The text is stored exactly as received, not rebuilt from the parsed entries.
    EXPECT_EQ(sgtest::ReadUnscrambled(m_client / kConfigFile), kTwoPlugins);

    const std::vector<LaunchPluginInfo> plugins = m_config.LoadConfig();
    ASSERT_EQ(plugins.size(), 2U);
    EXPECT_EQ(plugins[0].pluginName, "quorvane");
    EXPECT_EQ(plugins[0].path, "bin/Braxell");
    EXPECT_EQ(plugins[0].count, 3);
    EXPECT_EQ(plugins[1].pluginName, "vexscan");
    EXPECT_EQ(plugins[1].path, "plugins/vexscan/vexscan");
    EXPECT_EQ(plugins[1].count, 5);
    EXPECT_TRUE(Logged({}));
}

TEST_F(LaunchPluginAfterRebootConfigTest, ListStoredUnscrambledIsNotLoaded)
{
    sgtest::WriteFile(m_client / kConfigFile, kTwoPlugins);
    // Unscrambling plain text garbles it, so the parser rejects it; unlike a missing list, this
    // leaves an error line.
    EXPECT_TRUE(m_config.LoadConfig().empty());
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "pase launch plugin config fail"}}));
}

TEST_F(LaunchPluginAfterRebootConfigTest, ListThatCannotBeWrittenKeepsTheCounters)
{
    sgtest::MakeDirs(m_client / kConfigFile);
    ASSERT_TRUE(WriteIntToFile(m_client / "vexscan", 4));
    // The list is written before any counter is removed. If the write fails, the old list stays in
    // force and so must its counts: vexscan keeps its 4.
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::UpdateConfig(kTwoPlugins));
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "write plugin launch config fail"}}));
    EXPECT_EQ(m_config.ReadPluginLaunchCount("vexscan"), 4);
}

TEST_F(LaunchPluginAfterRebootConfigTest, CounterThatCannotBeRemovedDoesNotStopTheReset)
{
    ASSERT_TRUE(WriteIntToFile(m_client / "quorvane", 3));
    ASSERT_TRUE(WriteIntToFile(m_client / "vexscan", 4));
    // Blocks the first plugin of the list, so a reset that gave up at the first failure would
    // leave vexscan's counter in place too.
    const sgtest::ScopedImmutable immutable(m_client / "quorvane");
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root and a file system that has it";
    }
    // Still true: the new list is stored, and a counter left behind costs only a log line.
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::UpdateConfig(kTwoPlugins));
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "remove fail for " + (m_client / "quorvane")}}));
    EXPECT_EQ(m_config.ReadPluginLaunchCount("quorvane"), 3);
    EXPECT_FALSE(sgtest::Exists(m_client / "vexscan"));
    EXPECT_EQ(m_config.LoadConfig().size(), 2U);
}

// A plugin named like one of the module's own files in the client directory gets no counter
// there: a list naming it neither deletes the file nor is it loaded, and no count replaces it.
TEST_F(LaunchPluginAfterRebootConfigTest, PluginNamedLikeAFileOfTheModuleLeavesTheFileAlone)
{
    for (const char* name : {"sp", "shutdown", kSwitchFile, kConfigFile, kDailyFile}) {
        SCOPED_TRACE(name);
        sgtest::ClientDir client;
        const std::string file = client / name;
        sgtest::WriteFile(file, "1");
        const std::string list = std::string(R"({"plugins":[{"pluginName":")") + name +
                                 R"(","path":"bin/x","count":3},)"
                                 R"({"pluginName":"vexscan","path":"bin/vexscan","count":5}]})";

        // Accepted because vexscan is valid; the reserved name beside it is passed over.
        EXPECT_TRUE(CLaunchPluginAfterRebootConfig::UpdateConfig(list));
        // The list file is the one name whose content has to change here, as the accepted list is
        // written to it.
        if (std::string(name) != kConfigFile) {
            EXPECT_EQ(sgtest::ReadFile(file), "1");
        }
        // The stored text still holds both entries, so loading has to drop the reserved name by
        // itself.
        const std::vector<LaunchPluginInfo> plugins = m_config.LoadConfig();
        ASSERT_EQ(plugins.size(), 1U);
        EXPECT_EQ(plugins[0].pluginName, "vexscan");
        EXPECT_FALSE(m_config.WritePluginLaunchCount(name, 7));
        // The file holds "1", yet the count is 0: a reserved name has no counter to read.
        EXPECT_EQ(m_config.ReadPluginLaunchCount(name), 0);
    }
    // The service-protection flag stays set when a list names only it.
    sgtest::ClientDir client;
    sgtest::WriteFile(client / "sp", "1");
    // Without one valid entry the whole list is refused.
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::UpdateConfig(
        R"({"plugins":[{"pluginName":"sp","path":"bin/sp","count":3}]})"));
    EXPECT_TRUE(IsSetServiceProtectFlag());
}

// ---- Counters --------------------------------------------------------------------------------

TEST_F(LaunchPluginAfterRebootConfigTest, PluginCounterIsStoredScrambledUnderThePluginName)
{
    EXPECT_EQ(m_config.ReadPluginLaunchCount("vexscan"), 0);
    ASSERT_TRUE(m_config.WritePluginLaunchCount("vexscan", 12));
    // "12" scrambled: 0x31 ^ 0x5A, 0x32 ^ 0xC3.
    EXPECT_EQ(sgtest::ReadFile(m_client / "vexscan"), "\x6B\xF1");
    EXPECT_EQ(m_config.ReadPluginLaunchCount("vexscan"), 12);
    // Counters are kept apart by file name, so another plugin's stays at 0.
    EXPECT_EQ(m_config.ReadPluginLaunchCount("quorvane"), 0);
}

TEST_F(LaunchPluginAfterRebootConfigTest, PluginCounterThatCannotBeWrittenLeavesTheDailyCounter)
{
    sgtest::MakeDirs(m_client / "vexscan");
    EXPECT_FALSE(m_config.WritePluginLaunchCount("vexscan", 1));
    // The plugin's counter is written first and the daily one follows only on success, so a failed
    // write counts no relaunch.
    EXPECT_FALSE(sgtest::Exists(m_client / kDailyFile));
    EXPECT_TRUE(Logged({}));
}

// The daily counter grows once per process, so this case needs a process in which no
// relaunch was counted yet (ctest runs each case on its own). It tries the failing increase
// first, while the process-wide flag is still clear.
TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterGrowsOncePerProcess)
{
    sgtest::MakeDirs(m_client / kDailyFile);
    // With the daily file blocked, success can only mean that the increase was skipped, as it was
    // done earlier in this process.
    if (m_config.WritePluginLaunchCount("vexscan", 1)) {
        GTEST_SKIP() << "an earlier case of this process already counted a relaunch";
    }
    EXPECT_TRUE(Logged({{zyn::ZYN_LOG_ERROR, "write launch count for a day fail"}}));
    // The result was false, but the plugin's own counter had been stored before the daily one
    // failed.
    EXPECT_EQ(m_config.ReadPluginLaunchCount("vexscan"), 1);

    ASSERT_EQ(::rmdir((m_client / kDailyFile).c_str()), 0);
    // The failed try must not have used up the one increase: the first plugin below takes 4 to 5,
    // and the other two leave it at 5.
    ASSERT_TRUE(WriteIntToFile(m_client / kDailyFile, 4));
    for (const char* plugin : {"quorvane", "vexscan", "gridcheck"}) {
        EXPECT_TRUE(m_config.WritePluginLaunchCount(plugin, 2)) << plugin;
        EXPECT_EQ(m_config.ReadPluginLaunchCount(plugin), 2) << plugin;
        EXPECT_EQ(m_config.ReadLaunchCountForOneDay(), 5) << plugin;
    }
}

TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterIncreaseStartsAtZeroAndStopsAtTheLimit)
{
    struct IncreaseCase {
        const char* name;
        bool present;
        int stored;
        int expected;
    };
    // A missing file counts as 0 and becomes 1. At INT_MAX the value stays put, as adding one
    // would overflow the int, and the call still succeeds.
    const IncreaseCase cases[] = {
        {"missing", false, 0, 1},
        {"ten", true, 10, 11},
        {"largest int", true, INT_MAX, INT_MAX},
    };
    for (const IncreaseCase& increase : cases) {
        SCOPED_TRACE(increase.name);
        sgtest::ClientDir client;
        if (increase.present) {
            ASSERT_TRUE(WriteIntToFile(client / kDailyFile, increase.stored));
        }
        // Called directly it raises the counter on each call; the limit of one per process applies
        // in WritePluginLaunchCount.
        EXPECT_TRUE(m_config.IncreaceLaunchCountForOneDay());
        EXPECT_EQ(m_config.ReadLaunchCountForOneDay(), increase.expected);
    }
}

TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterIsClearedByTheTimer)
{
    // There is no file yet; having nothing to clear is a success.
    EXPECT_TRUE(m_config.ClearLaunchCountForOneDay());
    ASSERT_TRUE(WriteIntToFile(m_client / kDailyFile, 7));
    EXPECT_TRUE(m_config.ClearLaunchCountForOneDay());
    EXPECT_FALSE(sgtest::Exists(m_client / kDailyFile));
    EXPECT_EQ(m_config.ReadLaunchCountForOneDay(), 0);
}

TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterThatCannotBeRemovedFailsTheTimer)
{
    ASSERT_TRUE(WriteIntToFile(m_client / kDailyFile, 7));
    const sgtest::ScopedImmutable immutable(m_client / kDailyFile);
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root and a file system that has it";
    }
    // The timer has to learn that the old count of 7 is still in force, so a failed removal is
    // reported as false.
    EXPECT_FALSE(m_config.ClearLaunchCountForOneDay());
    EXPECT_EQ(m_config.ReadLaunchCountForOneDay(), 7);
}

TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterOlderThanADayIsCleared)
{
    struct AgeCase {
        const char* name;
        time_t modified;
        bool cleared;
    };
    // Only an age above 86400 seconds clears the file: 86401 does, exactly one day does not. A
    // file dated ahead of the clock has a negative age and is kept, however far ahead.
    const AgeCase cases[] = {
        {"86401 seconds old", kNow - 86401, true},      {"a year old", kNow - 365 * 86400, true},
        {"86400 seconds old", kNow - 86400, false},     {"just written", kNow, false},
        {"written in the future", kNow + 86401, false},
    };
    zyn::test::SetCurrentTime(kNow);
    for (const AgeCase& age : cases) {
        SCOPED_TRACE(age.name);
        sgtest::ClientDir client;
        zyn::CLogCapture log;
        ASSERT_TRUE(WriteIntToFile(client / kDailyFile, 11));
        // Comes after the write, which would set the modification time to the host's real clock.
        sgtest::SetModifiedTime(client / kDailyFile, age.modified);
        EXPECT_EQ(m_config.ClearByUpdateTimeForTotalLaunchCount(), age.cleared);
        EXPECT_EQ(sgtest::Exists(client / kDailyFile), !age.cleared);
        const std::string line = "current time is " + std::to_string(kNow) +
                                 ", last modify time is " + std::to_string(age.modified);
        // The line with both times appears only when the counter is cleared; a kept file leaves no
        // trace.
        EXPECT_EQ(log.HasLine(kLogSource, zyn::ZYN_LOG_INFO, line), age.cleared);
    }
}

TEST_F(LaunchPluginAfterRebootConfigTest, DailyCounterAgeIsNotJudgedWithoutTheFile)
{
    zyn::test::SetCurrentTime(kNow);
    EXPECT_FALSE(m_config.ClearByUpdateTimeForTotalLaunchCount());
    // A directory under this name is old enough by its time, but it is no counter file and must
    // neither be removed nor logged.
    sgtest::MakeDirs(m_client / kDailyFile);
    sgtest::SetModifiedTime(m_client / kDailyFile, kNow - 86401);
    EXPECT_FALSE(m_config.ClearByUpdateTimeForTotalLaunchCount());
    EXPECT_TRUE(sgtest::Exists(m_client / kDailyFile));
    EXPECT_TRUE(Logged({}));
}

TEST_F(LaunchPluginAfterRebootConfigTest, StaleDailyCounterThatCannotBeRemovedIsKept)
{
    zyn::test::SetCurrentTime(kNow);
    ASSERT_TRUE(WriteIntToFile(m_client / kDailyFile, 11));
    sgtest::SetModifiedTime(m_client / kDailyFile, kNow - 86401);
    // Set after the file is written and dated, because an immutable file accepts neither change.
    const sgtest::ScopedImmutable immutable(m_client / kDailyFile);
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root and a file system that has it";
    }
    // False means the counter was not cleared, whether it was too young, absent or, as here,
    // impossible to remove.
    EXPECT_FALSE(m_config.ClearByUpdateTimeForTotalLaunchCount());
    EXPECT_EQ(m_config.ReadLaunchCountForOneDay(), 11);
}

}  // namespace
