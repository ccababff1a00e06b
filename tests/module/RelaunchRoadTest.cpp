/*
 * Builds the state of a machine that has just rebooted, starts the module in it and reads from
 * sent messages, log lines, counters and files what the relaunch decided. RelaunchRoad arranges an
 * orderly reboot in its constructor, and a test changes that state before StartWork, because the
 * relaunch begins as soon as the module starts. The work runs in the background, so a test first
 * waits for the report or counter that marks the decision and only then makes its plain checks.
 * The guard state and the flag for removed old builds outlive a RelaunchRoad, so the loops that
 * build several reset both by hand.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "HostScene.h"
#include "HostTestControl.h"
#include "ModuleScene.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "events/ReportCheck.h"
#include "guard/SelfGuardMain.h"
#include "module/ModuleSelfGuard.h"
#include "relaunch/RelaunchFixture.h"
#include "relaunch/RelaunchScene.h"
#include "relaunch/ScrambledFile.h"
#include "state/SelfGuardState.h"

namespace {

constexpr char kGuardSource[] = "SelfGuardMain";
// One minute in milliseconds, well inside the five minutes after boot in which the relaunch is
// still considered.
constexpr uint64_t kJustBootedMs = 60000;
constexpr char kScannerPath[] = "plugins/scanner/scanner";
constexpr int kDailyLimit = 10;
// What an earlier run of the agent found in the symbol table; the relaunch takes it from the
// host's cache instead of scanning the table again.
constexpr char kCachedSymbol[] = "do_execveat_common.cached";

// Level and text must match in full, so a line with anything added or missing does not count. The
// file only has to contain kGuardSource, so a path or an extension around it does no harm.
bool HasExactLine(const zyn::CLogCapture& log, int level, const std::string& text)
{
    const std::vector<zyn::LogRecord> records = log.Records();
    return std::any_of(records.begin(), records.end(), [&](const zyn::LogRecord& record) {
        return record.level == level && record.text == text &&
               record.file.find(kGuardSource) != std::string::npos;
    });
}

// The machine right after a reboot of an agent that stopped in order: the marker, the driver
// image this agent installed, a scanner plugin, and the list that permits both.
class RelaunchRoad {
public:
    // The cache is taken before the scene is built, because m_pCache is declared first. The body
    // then fills the files, all of which must be in place before a test calls StartWork.
    RelaunchRoad() : m_pCache(CSingleton<CCurrentVersionCache>::NewInstance())
    {
        m_pCache->CacheDoExecveSymbol(kCachedSymbol);
        zyn::test::SetOsClock(kJustBootedMs);
        // The content matters, not just the file: "1" stands for an orderly stop, while an empty
        // marker is refused with code 11.
        WriteShutdownMarker("1");
        const sgtest::AgentSandbox& agent = scene.install.download.agent;
        sgtest::WriteFile(agent.DriverPath(), sgtest::DriverImage());
        sgtest::WriteFile(agent.OwnerFilePath(), agent.ExecutablePath());
        sgtest::RelaunchScene::InstallProgram(ScannerProgram(), "1.0");
        // The list is stored scrambled, like the launch counts. Each plugin carries a count of 3,
        // and the refusal test uses up the scanner's launches by writing exactly that number into
        // its count file.
        sgtest::WriteScrambled(ClientFile("plugin_launch_config"),
                               R"({"plugins": [)"
                               R"({"pluginName": "quorvane", "path": "Quorvane", "count": 3},)"
                               R"({"pluginName": "scanner", "path": ")" +
                                   std::string(kScannerPath) + R"(", "count": 3}]})");
    }

    // Gives back the reference from the constructor. This body runs before the members are
    // destroyed, so the scene still exists at that point.
    ~RelaunchRoad() { CSingleton<CCurrentVersionCache>::RemoveInstance(); }

    // A copy would give back the one cache reference a second time.
    RelaunchRoad(const RelaunchRoad&) = delete;
    RelaunchRoad& operator=(const RelaunchRoad&) = delete;

    std::string ClientFile(const std::string& name) const { return scene.ClientDir() + "/" + name; }
    std::string ScannerProgram() const
    {
        // Built from the same constant as the path in the plugin list, so the installed program is
        // the one the list permits.
        return scene.install.download.agent.RootDir() + "/" + kScannerPath;
    }
    void WriteShutdownMarker(const std::string& content) const
    {
        sgtest::WriteFile(ClientFile("shutdown"), content);
    }

    // The infos of the error events sent so far.
    static std::vector<std::string> ErrorInfos()
    {
        // Successes turn up here too, since the relaunch reports them through the same message.
        std::vector<std::string> infos;
        for (const SentMsgRecord& record : sgtest::SentMessages(sgtest::kErrorMessage)) {
            infos.push_back(sgtest::ParseJson(record.payload)["info"].asString());
        }
        return infos;
    }
    static std::size_t TimesSent(const std::string& info)
    {
        // Whole texts are compared, so a search for "launch quorvane error code is 1" would not be
        // met by code 16.
        const std::vector<std::string> infos = ErrorInfos();
        return static_cast<std::size_t>(std::count(infos.begin(), infos.end(), info));
    }
    static bool Sent(const std::string& info) { return TimesSent(info) > 0; }

    CCurrentVersionCache* m_pCache;
    sgtest::ModuleScene scene;
};

TEST(RelaunchRoad, AfterAnOrderlyRebootProtectionAndPluginsComeBackWithoutTheServer)
{
    RelaunchRoad road;
    ASSERT_TRUE(road.scene.Module().StartWork());
    // The waits come first because the log, driver and counter checks after them look only once.
    EXPECT_TRUE(sgtest::WaitUntil([] { return OldQuorvaneIsUninstall(); }));
    EXPECT_TRUE(sgtest::WaitUntil([] { return GetSelfGuardState() == SELF_GUARD_STATE_ON; }));
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return RelaunchRoad::Sent("launch quorvane success after restart"); }));
    EXPECT_TRUE(road.scene.Log().HasLine(kGuardSource, SG_LOG_INFO, "begin to launch sp"));
    EXPECT_TRUE(road.scene.Log().HasLine(kGuardSource, SG_LOG_INFO,
                                         "launch self guard success after restart"));
    // The success goes to the server as an error event, but the log calls it what it is.
    EXPECT_TRUE(road.scene.Log().HasLine("ErrorReport", SG_LOG_INFO,
                                         "launch quorvane success after restart"));
    EXPECT_FALSE(road.scene.Log().Contains("launch quorvane success after restart", SG_LOG_ERROR));
    // No configuration from the server was needed.
    EXPECT_FALSE(road.scene.Log().Contains("end to wait self guard config"));
    EXPECT_TRUE(road.scene.install.Driver().IsLoaded());
    // The ".cached" ending exists only in the value put into the cache, so this equality also
    // shows where the parameter came from.
    EXPECT_EQ(road.scene.install.Driver().Parameters(), std::string("arg_suffix=") + kCachedSymbol);
    EXPECT_TRUE(road.scene.install.config->GetSelfGuardDriverState());
    EXPECT_TRUE(road.scene.install.config->SelfGuardDriverMode());
    const std::vector<MtCounterRecord> launches = sgtest::CountersOf("launch_after_reboot");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].value, 1);

    // The scanner ran as a real program; every launch is counted in the scrambled files.
    EXPECT_FALSE(sgtest::RelaunchScene::WaitStarted(road.ScannerProgram()).empty());
    // Both plugins count 1 and the total is 1 as well, so the total is not the sum of the counts
    // per plugin.
    EXPECT_EQ(ReadIntFromFile(road.ClientFile("quorvane")), 1);
    EXPECT_EQ(ReadIntFromFile(road.ClientFile("scanner")), 1);
    EXPECT_EQ(ReadIntFromFile(road.ClientFile("total_plugin_launch_count")), 1);
    // The marker is used up by the relaunch, so it cannot vouch for a later boot.
    EXPECT_FALSE(sgtest::Exists(road.ClientFile("shutdown")));
}

// The download server gives no digest and an eBPF start is announced as running. Protection must
// then be on with driver mode off and no driver loaded, and the relaunch must still report success
// without a failure line.
TEST(RelaunchRoad, InstallThroughEbpfAfterARebootCountsAsSuccess)
{
    RelaunchRoad road;
    road.scene.install.download.server.SetFault(sgtest::DownloadFault::NO_DIGEST);
    road.scene.install.AnnounceEbpfStart(SECGUARD_TEST_START_RUNNING);
    ASSERT_TRUE(road.scene.Module().StartWork());
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return RelaunchRoad::Sent("launch quorvane success after restart"); }));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    EXPECT_FALSE(road.scene.install.config->SelfGuardDriverMode());
    EXPECT_FALSE(road.scene.install.Driver().IsLoaded());
    EXPECT_FALSE(road.scene.Log().Contains("launch self guard fail after reboot"));
}

// Each row starts from the orderly reboot and spoils it in one way, so the reported code can be
// put down to that change.
TEST(RelaunchRoad, EachRefusalIsReportedWithItsLaunchError)
{
    struct Refusal {
        const char* name;
        std::function<void(RelaunchRoad&)> arrange;
        const char* report;
        bool protectionUp;
        // The guard's whole error line about the failed install, when there is one.
        std::function<std::string(RelaunchRoad&)> failLine;
    };
    // The word after "launch" shows how far a refusal reaches. With "all" or "quorvane" no success
    // may follow, while the scanner's refusal, at 3 launches of 3, leaves protection coming up as
    // usual.
    const Refusal refusals[] = {
        {"empty shutdown marker", [](RelaunchRoad& road) { road.WriteShutdownMarker(""); },
         "launch all error code is 11", false, nullptr},
        {"disk full without marker or systemd",
         [](RelaunchRoad& road) {
             static_cast<void>(std::remove(road.ClientFile("shutdown").c_str()));
             // The next row also lacks the marker but has room on the disk and gets 16, so the
             // full disk is what makes this 14.
             zyn::test::SetDiskFull(true, true);
         },
         "launch all error code is 14", false, nullptr},
        {"plugins that never ran stably",
         [](RelaunchRoad& road) {
             // There is no /run/systemd/system here. The last test adds that directory to the same
             // missing marker and waits for the unexpected_shutdown counter.
             static_cast<void>(std::remove(road.ClientFile("shutdown").c_str()));
         },
         "launch quorvane error code is 16", false, nullptr},
        {"daily launches used up",
         [](RelaunchRoad& road) {
             ASSERT_TRUE(
                 WriteIntToFile(road.ClientFile("total_plugin_launch_count"), kDailyLimit + 1));
         },
         "launch quorvane error code is 5", false, nullptr},
        {"scanner launches used up",
         [](RelaunchRoad& road) { ASSERT_TRUE(WriteIntToFile(road.ClientFile("scanner"), 3)); },
         "launch scanner error code is 6", true, nullptr},
        {"install refused",
         [](RelaunchRoad& road) {
             road.scene.install.download.server.SetFault(sgtest::DownloadFault::WRONG_DIGEST);
         },
         "launch quorvane error code is 2", false,
         [](RelaunchRoad& road) {
             // This 5 is the install's own error code, not the launch code 5 of the daily limit;
             // the launch code for this failure is 2. The line is built after the run because part
             // of it comes from the road.
             return "launch self guard fail after reboot, error code is 5, error is " +
                    road.scene.install.download.ImageFailureText() +
                    "the downloaded driver bin does not match its md5, removed";
         }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // "install refused" follows a row that did send the success, so its check that none was
        // sent relies on a new road starting with no messages.
        RelaunchRoad road;
        refusal.arrange(road);
        ASSERT_TRUE(road.scene.Module().StartWork());
        EXPECT_TRUE(sgtest::WaitUntil([&] { return RelaunchRoad::Sent(refusal.report); }))
            << testing::PrintToString(RelaunchRoad::ErrorInfos());
        if (refusal.protectionUp) {
            EXPECT_TRUE(sgtest::WaitUntil(
                [] { return RelaunchRoad::Sent("launch quorvane success after restart"); }));
        } else {
            // The refusal was the thread's last word on the relaunch.
            EXPECT_FALSE(RelaunchRoad::Sent("launch quorvane success after restart"));
        }
        // The log line below is looked up without a wait, so the module is stopped first.
        EXPECT_TRUE(road.scene.Module().StopWork());
        if (refusal.failLine) {
            EXPECT_TRUE(HasExactLine(road.scene.Log(), SG_LOG_ERROR, refusal.failLine(road)));
        }
        // The scanner row ends with protection on; without this reset the next row would begin in
        // that state.
        SetSelfGuardState(SELF_GUARD_STATE_INIT);
        SetOldQuorvaneUninstallState(false);
    }
}

// Within five minutes of boot a stop and a start of the module in the same agent process
// relaunch, count and report nothing a second time.
TEST(RelaunchRoadThreads, StopAndStartInOneProcessMakeTheDecisionOnlyOnce)
{
    struct Case {
        const char* name;
        std::function<void(RelaunchRoad&)> arrange;
        // Present once the first run's decision is done.
        std::function<bool()> decided;
    };
    // One case ends in a launch and the other in none, so launches is 1 or 0 and the checks at the
    // end are written in terms of it.
    const Case cases[] = {
        {"orderly reboot", [](RelaunchRoad&) {},
         [] { return RelaunchRoad::Sent("launch quorvane success after restart"); }},
        {"no marker on a systemd machine",
         [](RelaunchRoad& road) {
             static_cast<void>(std::remove(road.ClientFile("shutdown").c_str()));
             sgtest::MakeDirs(road.scene.install.emu.Root() / "/run/systemd/system");
         },
         [] { return sgtest::CountersOf("unexpected_shutdown").size() == 1; }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        RelaunchRoad road;
        item.arrange(road);
        ASSERT_TRUE(road.scene.Module().StartWork());
        // A stop before the decision would leave nothing to compare with, hence the assert.
        ASSERT_TRUE(sgtest::WaitUntil(item.decided));
        const std::vector<std::string> reported = RelaunchRoad::ErrorInfos();
        const std::size_t launches = sgtest::CountersOf("launch_after_reboot").size();

        ASSERT_TRUE(road.scene.Module().StopWork());
        ASSERT_TRUE(road.scene.Module().StartWork());
        // The second run must get as far as the wait for the server's configuration before the
        // comparison, or a repeated report could still come after it.
        road.scene.ReleaseStartUp();
        EXPECT_TRUE(sgtest::WaitUntil(
            [&] { return road.scene.Log().Contains("end to wait self guard config"); }));

        EXPECT_EQ(RelaunchRoad::ErrorInfos(), reported);
        EXPECT_EQ(sgtest::CountersOf("launch_after_reboot").size(), launches);
        // The orderly case has launches 1 and expects no unexpected shutdown; the case without a
        // marker has launches 0 and expects exactly the one from the first run.
        EXPECT_EQ(sgtest::CountersOf("unexpected_shutdown").size(), launches == 0 ? 1u : 0u);
        EXPECT_EQ(RelaunchRoad::TimesSent("launch scanner error code is 0"), launches);
        // With launches 0 no count was ever written, and a missing file is expected to read as 0.
        EXPECT_EQ(ReadIntFromFile(road.ClientFile("quorvane")), static_cast<int>(launches));
        EXPECT_EQ(ReadIntFromFile(road.ClientFile("scanner")), static_cast<int>(launches));
        EXPECT_TRUE(road.scene.Module().StopWork());
        // Each start took a reference on the guard object; the scene gives back one.
        CSingleton<CSelfGuardMain>::RemoveInstance();
        SetSelfGuardState(SELF_GUARD_STATE_INIT);
        SetOldQuorvaneUninstallState(false);
    }
}

}  // namespace
