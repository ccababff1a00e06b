/*
 * Drives CLaunchPluginAfterReboot through staged machines and checks what its relaunch decision
 * returns, reports, logs, counts and starts. A case builds a RelaunchScene, lets InstallAgent put
 * down a driver and two stable plugins, changes that baseline, then calls IsLaunchedAfterRestart
 * and compares the result with its expectations. One table varies the machine as a whole, a second
 * varies the plugin list and the files behind it. Two fixtures follow, for the daily counter
 * shared by the entries of a list and for the timer that deletes it. Staging has to come after
 * InstallAgent, which sets the disk state and writes the run-time record that a case may replace.
 */
#include "relaunch/LaunchPluginAfterReboot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "MtIntf.h"
#include "RelaunchFixture.h"
#include "RelaunchScene.h"
#include "common/Fixture.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "relaunch/ScrambledFile.h"

namespace {

// The expected log lines come from three sources: the decision itself, its configuration helper
// and the crash dump check. A line is matched by source as well as text, so these must equal the
// names the code logs under.
constexpr char kLogSource[] = "LaunchPluginAfterReboot";
constexpr char kConfigLogSource[] = "LaunchPluginAfterRebootConfig";
constexpr char kPanicLogSource[] = "GetPanicTime";
constexpr char kUnexpectedShutdownCounter[] = "unexpected_shutdown";
// A fixed clock keeps file ages exact. A counter aged 86401 seconds gets the time 1700000000 -
// 86401 = 1699913599, which one case expects to read back in the log.
constexpr time_t kNow = 1700000000;

constexpr char kVexscanPath[] = "plugins/vexscan/vexscan";
constexpr char kGridcheckPath[] = "plugins/gridcheck/gridcheck";
// The driver's entry names a directory below the agent root, which holds driver_owner.txt, while
// the two plugin entries name program files.
const LaunchPluginInfo kDriver{3, "quorvane", "Quorvane"};
const LaunchPluginInfo kVexscan{3, "vexscan", kVexscanPath};
const LaunchPluginInfo kGridcheck{3, "gridcheck", kGridcheckPath};
// Every plugin of the scene ran its installed version long enough.
constexpr char kStableRuntime[] = R"({"quorvane": {"version": "3.2.1", "runtime": 720},)"
                                  R"( "vexscan": {"version": "1.0", "runtime": 720},)"
                                  R"( "gridcheck": {"version": "2.0", "runtime": 86400}})";

// Text may hold {root} or {outside}; ExpectLines expands them, because the scene's directories are
// known only at run time.
struct LogLine {
    const char* source;
    int level;
    std::string text;
};

// Expected relaunch counts. The field order matters, since the cases fill it by position: {0, 1,
// 0} means that vexscan alone was counted.
struct Counters {
    int quorvane;
    int vexscan;
    int gridcheck;
};

// The driver, vexscan and gridcheck installed, the driver owned by this agent executable, and
// every one of them stable.
void InstallAgent(const sgtest::RelaunchScene& scene)
{
    scene.InstallDriverOwnedBySelf();
    // These versions must equal the ones in kStableRuntime. A plugin whose installed version
    // differs from its record is refused as not stable, however long it ran.
    sgtest::RelaunchScene::InstallProgram(scene.Root() / kVexscanPath, "1.0");
    sgtest::RelaunchScene::InstallProgram(scene.Root() / kGridcheckPath, "2.0");
    scene.WriteRuntime(kStableRuntime);
    // The second argument says whether the disk check itself succeeds. This is the healthy
    // default, and StageMachine overrides it later for the disk cases.
    zyn::test::SetDiskFull(false, true);
}

// Reads the counters back from the scene. A plugin that was not counted is expected to read 0, so
// {0, 0, 0} states that the decision left no trace in the budgets.
void ExpectCounters(const sgtest::RelaunchScene& scene, const Counters& expected)
{
    EXPECT_EQ(scene.PluginCount("quorvane"), expected.quorvane);
    EXPECT_EQ(scene.PluginCount("vexscan"), expected.vexscan);
    EXPECT_EQ(scene.PluginCount("gridcheck"), expected.gridcheck);
}

void ExpectLines(const sgtest::RelaunchScene& scene, const std::vector<LogLine>& lines)
{
    // Checks presence only: neither the order of the lines nor additional log lines make a case
    // fail.
    for (const LogLine& line : lines) {
        EXPECT_TRUE(scene.Log().HasLine(line.source, line.level, scene.Expand(line.text)))
            << line.source << ": " << scene.Expand(line.text);
    }
}

// A started program is waited for; one that must not start is looked at afterwards, when any
// program the same decision did start has long reported.
void ExpectStarts(const sgtest::RelaunchScene& scene, const std::vector<std::string>& started,
                  const std::vector<std::string>& notStarted)
{
    for (const std::string& program : started) {
        const std::string path = scene.Expand(program);
        // Comparing with StartedRecord ties the report to this very path, so another program's
        // start cannot satisfy the check.
        EXPECT_EQ(sgtest::RelaunchScene::WaitStarted(path), sgtest::StartedRecord(path)) << path;
    }
    for (const std::string& program : notStarted) {
        EXPECT_FALSE(sgtest::RelaunchScene::Started(scene.Expand(program))) << program;
    }
}

// ---- The machine as a whole ------------------------------------------------------------------

// The machine: the agent started long after boot unless BOOTED; the relaunch switch on unless
// SWITCH_OFF; the disk fine unless DISK_FULL or DISK_UNKNOWN; no crash dump unless PANIC.
enum Machine : unsigned {
    // The flags are single bits of an unscoped enum, so a case can OR them straight into its
    // unsigned field: BOOTED | DISK_FULL | PANIC is 1 + 16 + 8 = 25.
    RUNNING = 0,
    BOOTED = 1 << 0,
    SWITCH_OFF = 1 << 1,
    SYSTEMD = 1 << 2,
    PANIC = 1 << 3,
    DISK_FULL = 1 << 4,
    DISK_UNKNOWN = 1 << 5,
};

// What the decision did: refused unless LAUNCHED; `rebooted`, which starts out true, as REBOOTED
// says; the shutdown marker consumed unless MARKER_LEFT.
enum Outcome : unsigned {
    // As zero it stands for more than a refusal: `rebooted` must have turned false, no marker may
    // remain and no unexpected shutdown may be counted.
    REFUSED = 0,
    LAUNCHED = 1 << 0,
    REBOOTED = 1 << 1,
    MARKER_LEFT = 1 << 2,
    UNEXPECTED_SHUTDOWN = 1 << 3,
};

// One row of the machine table. ExpectDecision stages `machine` and `marker`, then holds the
// decision to the remaining fields; `reports` must match completely and in order, `lines` only
// have to occur.
struct SystemCase {
    const char* name;
    unsigned machine;
    const char* marker;  // nullptr: none
    unsigned outcome;
    std::vector<std::string> reports;
    std::vector<LogLine> lines;
};

// Turns the flags into scene state. It must run after InstallAgent, whose disk default it
// replaces, and before the decision, which looks at this state.
void StageMachine(const sgtest::RelaunchScene& scene, const SystemCase& systemCase)
{
    scene.SetBooted((systemCase.machine & BOOTED) != 0);
    if ((systemCase.machine & SWITCH_OFF) != 0) {
        ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(false));
    }
    // A null marker leaves the file out, which after a boot stands for a shutdown that was not
    // orderly. A non-null text is written as it is.
    if (systemCase.marker != nullptr) {
        scene.WriteShutdownMarker(systemCase.marker);
    }
    if ((systemCase.machine & SYSTEMD) != 0) {
        scene.SetSystemd();
    }
    // The two flags feed separate arguments: DISK_FULL gives (true, true), a successful check that
    // finds the disk full, and DISK_UNKNOWN gives (false, false), a check that fails. Both must
    // end in the same refusal.
    zyn::test::SetDiskFull((systemCase.machine & DISK_FULL) != 0,
                           (systemCase.machine & DISK_UNKNOWN) == 0);
    if ((systemCase.machine & PANIC) != 0) {
        scene.AddRecentPanic();
    }
}

// Searches the monitor's records for one exact match. Other counters may be present, but an
// unexpected_shutdown record with a value other than 1 or with different flags does not count.
bool CountedUnexpectedShutdown()
{
    const std::vector<MtCounterRecord> monitor = CMtIntf::Counters();
    return std::any_of(monitor.begin(), monitor.end(), [](const MtCounterRecord& record) {
        return record.key == kUnexpectedShutdownCounter && record.value == 1 && !record.flag1 &&
               record.flag2;
    });
}

// Runs one machine case from staging to checks. The plugin list is the same for each case, the
// stable driver and vexscan, so a refusal can come only from the machine.
void ExpectDecision(const SystemCase& systemCase)
{
    SCOPED_TRACE(systemCase.name);
    const sgtest::RelaunchScene scene;
    InstallAgent(scene);
    scene.WritePluginList({kDriver, kVexscan});
    StageMachine(scene, systemCase);

    CLaunchPluginAfterReboot relaunch;
    // Starts out true so that an outcome of false proves the decision wrote it. With the relaunch
    // switch off it must still read true, because the decision leaves before it determines whether
    // the machine booted.
    bool rebooted = true;
    const bool launched = (systemCase.outcome & LAUNCHED) != 0;
    EXPECT_EQ(relaunch.IsLaunchedAfterRestart(rebooted), launched);
    EXPECT_EQ(rebooted, (systemCase.outcome & REBOOTED) != 0);

    EXPECT_EQ(scene.Reports(), systemCase.reports);
    // Driver and plugin are counted together or not at all. Gridcheck stays at 0 in both outcomes
    // because it is installed but not on the list.
    ExpectCounters(scene, {launched ? 1 : 0, launched ? 1 : 0, 0});
    const std::vector<std::string> vexscan = {std::string("{root}/") + kVexscanPath};
    // The same path moves between the two lists: a launch waits for vexscan to start, a refusal
    // checks that it did not.
    ExpectStarts(scene, launched ? vexscan : std::vector<std::string>(),
                 launched ? std::vector<std::string>() : vexscan);
    // Where no marker was staged the file is absent anyway, so this tells consumed from left only
    // in the cases that write one.
    EXPECT_EQ(sgtest::Exists(scene.Client() / "shutdown"), (systemCase.outcome & MARKER_LEFT) != 0);
    EXPECT_EQ(CountedUnexpectedShutdown(), (systemCase.outcome & UNEXPECTED_SHUTDOWN) != 0);
    ExpectLines(scene, systemCase.lines);
    // The decision never waits: it runs before the guard thread does anything else.
    EXPECT_TRUE(scene.Sleeps().Calls().empty());
}

// The rows follow the order of the checks. The switch and the reboot test come first and leave the
// marker in place. Then the marker is consumed and, if valid, leads straight to the launch.
// Without one, systemd means refusing and counting an unexpected shutdown; otherwise disk, crash
// dumps and the plugins' run times decide.
TEST(LaunchPluginAfterReboot, MachineDecidesWhetherAnythingIsRelaunched)
{
    // Code 0 reports a successful start. The driver is counted as relaunched too but sends no
    // report, so a launch of both entries yields this single line.
    const std::string started = "launch vexscan error code is 0";
    const SystemCase cases[] = {
        // Not booted, so a `rebooted` the decision had set would read false.
        {"switch off",
         SWITCH_OFF,
         "stop",
         REBOOTED | MARKER_LEFT,
         {},
         {{kLogSource, zyn::ZYN_LOG_INFO, "plugin launch is disable"}}},
        {"agent restart leaves the marker",
         RUNNING,
         "stop",
         MARKER_LEFT,
         {},
         {{kLogSource, zyn::ZYN_LOG_INFO, "os reboot: 0"}}},
        {"agent restart on systemd", SYSTEMD, nullptr, REFUSED, {}, {}},
        // After an orderly shutdown the disk and the crash dumps are not looked at.
        {"reboot after an orderly shutdown",
         BOOTED | DISK_FULL | PANIC,
         "stop",
         LAUNCHED | REBOOTED,
         {started},
         {{kLogSource, zyn::ZYN_LOG_INFO, "os reboot: 1"}}},
        {"orderly shutdown on systemd",
         BOOTED | SYSTEMD,
         "stop",
         LAUNCHED | REBOOTED,
         {started},
         {}},
        {"empty marker", BOOTED, "", REBOOTED, {"launch all error code is 11"}, {}},
        // Nor are they on systemd without a marker.
        {"unexpected shutdown on systemd",
         BOOTED | SYSTEMD | DISK_FULL | PANIC,
         nullptr,
         REBOOTED | UNEXPECTED_SHUTDOWN,
         {},
         {{kLogSource, zyn::ZYN_LOG_INFO, "unexpected shutdown"}}},
        {"disk full",
         BOOTED | DISK_FULL,
         nullptr,
         REBOOTED,
         {"launch all error code is 14"},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "check disk fail or disk is full"}}},
        {"disk check fails",
         BOOTED | DISK_UNKNOWN,
         nullptr,
         REBOOTED,
         {"launch all error code is 14"},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "check disk fail or disk is full"}}},
        {"stable plugins after a crash without systemd",
         BOOTED,
         nullptr,
         LAUNCHED | REBOOTED,
         {started},
         {{kLogSource, zyn::ZYN_LOG_INFO, "vexscan run time is 720"}}},
    };
    // The cases run in one process, and ExpectDecision builds a new scene for each, so no marker,
    // counter or plugin list carries over through the scene's files.
    for (const SystemCase& systemCase : cases) {
        ExpectDecision(systemCase);
    }
}

// A crash dump counts only when root made it, so only root can stage one.
TEST(LaunchPluginAfterReboot, PanicWithinADayRefusesTheRelaunch)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a crash dump counts only when root owns it; this test runs unprivileged";
    }
    // The plugins are stable and the disk is fine, so the dump alone causes the refusal. Unlike a
    // full disk, which reports code 14, it leaves only a log line and no report.
    ExpectDecision({"panic within a day",
                    BOOTED | PANIC,
                    nullptr,
                    REBOOTED,
                    {},
                    {{kPanicLogSource, zyn::ZYN_LOG_ERROR, "os panic time is "}}});
}

// A marker that survived would make the next boot look like an orderly shutdown again. The
// decision therefore has to refuse when the deletion fails, even though the marker itself is
// valid.
TEST(LaunchPluginAfterReboot, MarkerThatCannotBeDeletedRefusesTheRelaunch)
{
    const sgtest::RelaunchScene scene;
    InstallAgent(scene);
    scene.WritePluginList({kDriver, kVexscan});
    scene.SetBooted(true);
    scene.WriteShutdownMarker("stop");
    // Set after the marker is written, since an immutable file can be neither changed nor deleted.
    // As it is declared after the scene, it is destroyed first, and the attribute is dropped while
    // the scene still exists.
    const sgtest::ScopedImmutable immutable(scene.Client() / "shutdown");
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root on a file system that has it";
    }
    CLaunchPluginAfterReboot relaunch;
    // Starts out false here, so reading true afterwards shows that the reboot was recognised
    // before the deletion failed.
    bool rebooted = false;
    EXPECT_FALSE(relaunch.IsLaunchedAfterRestart(rebooted));
    EXPECT_TRUE(rebooted);
    // Code 12 is reported once for the whole list; no entry is visited, so the counters stay at 0.
    EXPECT_EQ(scene.Reports(), std::vector<std::string>{"launch all error code is 12"});
    ExpectCounters(scene, {0, 0, 0});
}

// ---- Entry by entry --------------------------------------------------------------------------

struct EntryCase {
    const char* name;
    std::vector<LaunchPluginInfo> plugins;
    // Runs last before the decision, after the installation and the plugin list, so it can replace
    // or damage whatever they put down.
    std::function<void(const sgtest::RelaunchScene&)> stage;
    // Expected:
    bool launched;
    // Compared as a whole and in order. A missing report therefore shows that an entry was passed
    // over silently or that the visit ended before it.
    std::vector<std::string> reports;
    std::vector<std::string> started;
    // Names programs that could have started but must not. It is left empty where there is no
    // program file to look at, as with a missing one.
    std::vector<std::string> notStarted;
    Counters counters;
    std::vector<LogLine> lines;
};

// The stage for cases that need nothing beyond the stable installation.
void Nothing(const sgtest::RelaunchScene& /*scene*/) {}

// Replaces the complete record written by InstallAgent, so a plugin left out of the new text
// counts as having no record.
void Runtime(const sgtest::RelaunchScene& scene, const std::string& json)
{
    scene.WriteRuntime(json);
}

// Shows which failures end the visit. An unstable entry (16), a spent budget (6), a failed start
// (8) or a missing program lets the next entry have its turn. A spent daily limit (5) or a counter
// that cannot be written (7) stops it, so gridcheck is then neither reported nor started. The
// table boots without a marker or systemd by default, which is the path where run times are
// checked.
TEST(LaunchPluginAfterReboot, EachEntryIsCheckedInTurn)
{
    const std::string vexscan = std::string("{root}/") + kVexscanPath;
    const std::string gridcheck = std::string("{root}/") + kGridcheckPath;
    const std::string outsider = "{outside}/outsider/outsider";
    const LaunchPluginInfo absolute{3, "outsider", outsider};
    const LaunchPluginInfo climbing{3, "outsider", "../outside/outsider/outsider"};
    // Resolves to the installed vexscan, inside the root, and must be refused all the same: a path
    // containing .. is rejected as written, not after it is resolved.
    const LaunchPluginInfo climbingBack{3, "outsider", "plugins/../plugins/vexscan/vexscan"};
    // Installs a real program with a matching version and a long run time, so its location is the
    // one thing left to refuse it. The capture by reference is valid because the cases run within
    // this test, while `outsider` is alive.
    const auto installOutsider = [&](const sgtest::RelaunchScene& scene) {
        sgtest::RelaunchScene::InstallProgram(scene.Expand(outsider), "1.0");
        scene.WriteRuntime(R"({"outsider": {"version": "1.0", "runtime": 9999}})");
    };
    // Builds a stage that fixes the clock and writes a count of 11 with the given age. The count
    // expires strictly after a day: at 86400 seconds it still blocks with code 5, at 86401 it is
    // cleared and vexscan starts. The age is captured by value because the returned stage outlives
    // this call.
    const auto staleDaily = [](time_t age) {
        return [age](const sgtest::RelaunchScene& scene) {
            zyn::test::SetCurrentTime(kNow);
            scene.WriteDailyCount(11, kNow - age);
        };
    };
    // The expected result is that of the whole list, not of one entry. Rows expecting true have
    // the driver on the list and passing; the expired daily counter row starts vexscan and still
    // expects false, with no driver listed.
    const EntryCase cases[] = {
        {"driver and plugins pass",
         {kDriver, kVexscan, kGridcheck},
         Nothing,
         true,
         {"launch vexscan error code is 0", "launch gridcheck error code is 0"},
         {vexscan, gridcheck},
         {},
         {1, 1, 1},
         {{kLogSource, zyn::ZYN_LOG_INFO, "start success for {root}/plugins/vexscan/vexscan"},
          {kLogSource, zyn::ZYN_LOG_INFO, "quorvane run time is 720"}}},
        {"run time 719",
         {kVexscan, kGridcheck},
         [](const sgtest::RelaunchScene& scene) {
             // Puts the two plugins on either side of the stability limit: 719 is refused with
             // code 16, 720 passes.
             Runtime(scene, R"({"vexscan": {"version": "1.0", "runtime": 719},)"
                            R"( "gridcheck": {"version": "2.0", "runtime": 720}})");
         },
         false,
         {"launch vexscan error code is 16", "launch gridcheck error code is 0"},
         {gridcheck},
         {vexscan},
         {0, 0, 1},
         {{kLogSource, zyn::ZYN_LOG_INFO, "vexscan run time is 719"},
          {kLogSource, zyn::ZYN_LOG_ERROR, "vexscan is not stable, version is 1.0"}}},
        {"version changed since the record",
         {kVexscan},
         [](const sgtest::RelaunchScene& scene) {
             // The run time is ample, but it was earned by version 0.9 while 1.0 is installed, so
             // it does not count.
             Runtime(scene, R"({"vexscan": {"version": "0.9", "runtime": 9999}})");
         },
         false,
         {"launch vexscan error code is 16"},
         {},
         {vexscan},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "launch plugin version 1.0 is not same as 0.9"}}},
        {"version file with a line feed",
         {kVexscan},
         [](const sgtest::RelaunchScene& scene) {
             // The version file is compared byte for byte. The trailing line feed makes it differ
             // from the recorded 1.0, and it shows up again in the expected log text.
             sgtest::WriteFile(scene.Root() / "plugins/vexscan/cur_version", "1.0\n");
         },
         false,
         {"launch vexscan error code is 16"},
         {},
         {vexscan},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "vexscan is not stable, version is 1.0\n"}}},
        {"no run-time record",
         {kVexscan},
         [](const sgtest::RelaunchScene& scene) { Runtime(scene, R"({"gridcheck": {}})"); },
         false,
         {"launch vexscan error code is 16"},
         {},
         {vexscan},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "can not find plugin vexscan"}}},
        {"driver of another agent version",
         {kDriver, kVexscan},
         [](const sgtest::RelaunchScene& scene) {
             // The driver is measured against the installed version 3.2.1, so a record for 3.2.0
             // fails it. Vexscan still gets its turn and starts, but the result is false.
             Runtime(scene, R"({"quorvane": {"version": "3.2.0", "runtime": 9999},)"
                            R"( "vexscan": {"version": "1.0", "runtime": 720}})");
         },
         false,
         {"launch quorvane error code is 16", "launch vexscan error code is 0"},
         {vexscan},
         {},
         {0, 1, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "quorvane is not stable, version is 3.2.1"}}},
        {"orderly shutdown needs no run-time record",
         {kDriver, kVexscan},
         [](const sgtest::RelaunchScene& scene) {
             Runtime(scene, "");
             // The marker moves this case to the orderly path, where the run-time check is skipped
             // and both entries launch.
             scene.WriteShutdownMarker("stop");
         },
         true,
         {"launch vexscan error code is 0"},
         {vexscan},
         {},
         {1, 1, 0},
         {}},
        {"daily limit used up",
         {kVexscan, kGridcheck},
         staleDaily(0),
         false,
         {"launch vexscan error code is 5"},
         {},
         {vexscan, gridcheck},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "launch count is 11 for a day"}}},
        {"daily counter written exactly a day ago",
         {kVexscan, kGridcheck},
         staleDaily(86400),
         false,
         {"launch vexscan error code is 5"},
         {},
         {vexscan, gridcheck},
         {0, 0, 0},
         {}},
        {"daily counter older than a day is cleared",
         {kVexscan},
         staleDaily(86401),
         false,
         {"launch vexscan error code is 0"},
         {vexscan},
         {},
         {0, 1, 0},
         {{kConfigLogSource, zyn::ZYN_LOG_INFO,
           "current time is 1700000000, last modify time is 1699913599"}}},
        {"plugin budget used up",
         {kVexscan, kGridcheck},
         [](const sgtest::RelaunchScene& scene) { scene.WritePluginCount("vexscan", 3); },
         false,
         {"launch vexscan error code is 6", "launch gridcheck error code is 0"},
         {gridcheck},
         {vexscan},
         {0, 3, 1},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "vexscan launch count is 3"}}},
        {"driver budget used up",
         {kDriver},
         [](const sgtest::RelaunchScene& scene) { scene.WritePluginCount("quorvane", 3); },
         false,
         {"launch quorvane error code is 6"},
         {},
         {},
         {3, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "quorvane launch count is 3"}}},
        {"counter that cannot be written stops the visit",
         {kVexscan, kGridcheck},
         [](const sgtest::RelaunchScene& scene) { sgtest::MakeDirs(scene.Client() / "vexscan"); },
         false,
         {"launch vexscan error code is 7"},
         {},
         {vexscan, gridcheck},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "vexscan write launch count is 0"}}},
        {"program that cannot be run",
         {kVexscan, kGridcheck},
         [](const sgtest::RelaunchScene& scene) {
             // Without an execute bit the file exists but cannot be run, even by root. The
             // expected count of 1 for vexscan shows that the budget is charged before the start,
             // so a failed start uses up an attempt.
             ASSERT_EQ(::chmod((scene.Root() / kVexscanPath).c_str(), 0644), 0);
         },
         false,
         {"launch vexscan error code is 8", "launch gridcheck error code is 0"},
         {gridcheck},
         {vexscan},
         {0, 1, 1},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "start fail for {root}/plugins/vexscan/vexscan"}}},
        {"missing program",
         {kVexscan, kGridcheck},
         [](const sgtest::RelaunchScene& scene) {
             // A missing file is noticed before anything is counted or reported: vexscan leaves
             // only a log line, and gridcheck launches as usual.
             ASSERT_EQ(::unlink((scene.Root() / kVexscanPath).c_str()), 0);
         },
         false,
         {"launch gridcheck error code is 0"},
         {gridcheck},
         {},
         {0, 0, 1},
         {{kLogSource, zyn::ZYN_LOG_INFO, "vexscan is not exits"}}},
        {"directory in the program's place",
         {kVexscan},
         [](const sgtest::RelaunchScene& scene) {
             // The program has to go first, because a directory cannot be created under a name
             // that is taken. Existing under that name is not enough: a directory is treated like
             // a missing program.
             ASSERT_EQ(::unlink((scene.Root() / kVexscanPath).c_str()), 0);
             sgtest::MakeDirs(scene.Root() / kVexscanPath);
         },
         false,
         {},
         {},
         {},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_INFO, "vexscan is not exits"}}},
        {"absolute path",
         {absolute},
         installOutsider,
         false,
         {},
         {},
         {outsider},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR,
           "{outside}/outsider/outsider is not a path below the agent root"},
          {kLogSource, zyn::ZYN_LOG_INFO, "outsider is not exits"}}},
        {"path climbing out of the root",
         {climbing},
         installOutsider,
         false,
         {},
         {},
         {outsider},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR,
           "../outside/outsider/outsider is not a path below the agent root"},
          {kLogSource, zyn::ZYN_LOG_INFO, "outsider is not exits"}}},
        {"path with .. inside the root",
         {climbingBack},
         Nothing,
         false,
         {},
         {},
         {vexscan},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR,
           "plugins/../plugins/vexscan/vexscan is not a path below the agent root"},
          {kLogSource, zyn::ZYN_LOG_INFO, "outsider is not exits"}}},
        {"driver installed by another executable",
         {kDriver},
         [](const sgtest::RelaunchScene& scene) {
             // InstallAgent recorded this executable as the owner. With another owner the driver
             // is treated as not present, so it is neither counted nor reported.
             sgtest::WriteFile(scene.Root() / "Quorvane/driver_owner.txt", "/opt/other/Braxell");
         },
         false,
         {},
         {},
         {},
         {0, 0, 0},
         {{kLogSource, zyn::ZYN_LOG_ERROR, "driver owner /opt/other/Braxell is not self"},
          {kLogSource, zyn::ZYN_LOG_INFO, "quorvane is not exits"}}},
    };
    for (const EntryCase& entryCase : cases) {
        SCOPED_TRACE(entryCase.name);
        const sgtest::RelaunchScene scene;
        InstallAgent(scene);
        scene.SetBooted(true);
        scene.WritePluginList(entryCase.plugins);
        // The last step before the decision, so that a case has the final word over the list, the
        // counters and the installed files.
        entryCase.stage(scene);

        CLaunchPluginAfterReboot relaunch;
        // Each case boots the machine, so this must turn true even when every entry is refused.
        bool rebooted = false;
        EXPECT_EQ(relaunch.IsLaunchedAfterRestart(rebooted), entryCase.launched);
        EXPECT_TRUE(rebooted);

        EXPECT_EQ(scene.Reports(), entryCase.reports);
        // Waiting for the expected starts first gives an unwanted one time to show up before it is
        // looked for.
        ExpectStarts(scene, entryCase.started, entryCase.notStarted);
        ExpectCounters(scene, entryCase.counters);
        ExpectLines(scene, entryCase.lines);
    }
}

// ---- The daily counter across entries --------------------------------------------------------

// The daily counter grows once per process, so these cases need a process in which no relaunch
// was counted yet (ctest runs each case on its own). A daily counter that cannot be written
// fails a plugin's count only while nothing was counted, which tells without counting.
class DailyCountTest : public ::testing::Test {
protected:
    // Finds out whether this process has already counted a relaunch, and skips the case if so,
    // because the daily count would then no longer move.
    void SetUp() override
    {
        const std::string daily = m_scene.Client() / "total_plugin_launch_count";
        // A directory under the counter's name makes writing the daily counter fail. The probe
        // below then succeeds only if the daily counter needs no further write, which means a
        // relaunch was counted before.
        sgtest::MakeDirs(daily);
        const bool counted = CLaunchPluginAfterRebootConfig().WritePluginLaunchCount("probe", 1);
        // Both leftovers must go before the case starts: the directory would block the real daily
        // counter. The unlink has to succeed in either outcome, so the probe's own counter is
        // expected on disk even when the daily one failed.
        ASSERT_EQ(::rmdir(daily.c_str()), 0);
        ASSERT_EQ(::unlink((m_scene.Client() / "probe").c_str()), 0);
        if (counted) {
            GTEST_SKIP() << "an earlier case of this process already counted a relaunch";
        }
    }

    // A reboot after an orderly shutdown, with this list and daily counter.
    bool Decide(const std::vector<LaunchPluginInfo>& plugins, int dailyCount) const
    {
        InstallAgent(m_scene);
        m_scene.SetBooted(true);
        // With the marker in place run times are not checked, so the daily counter is what decides
        // between the entries.
        m_scene.WriteShutdownMarker("stop");
        m_scene.WritePluginList(plugins);
        m_scene.WriteDailyCount(dailyCount, kNow);
        CLaunchPluginAfterReboot relaunch;
        bool rebooted = false;
        return relaunch.IsLaunchedAfterRestart(rebooted);
    }

    // Must stay ahead of the two paths below: members are initialised in declaration order, and
    // both initialisers call Expand on it.
    const sgtest::RelaunchScene m_scene;
    const std::string m_vexscan = m_scene.Expand(std::string("{root}/") + kVexscanPath);
    const std::string m_gridcheck = m_scene.Expand(std::string("{root}/") + kGridcheckPath);
};

TEST_F(DailyCountTest, OneStartCountsOneEpisodeForTheDay)
{
    // Three entries launch, yet the day's count goes from 4 to 5, not to 7. The plugins' own
    // counters still rise by one each.
    EXPECT_TRUE(Decide({kDriver, kVexscan, kGridcheck}, 4));
    EXPECT_EQ(m_scene.DailyCount(), 5);
    ExpectCounters(m_scene, {1, 1, 1});
    ExpectStarts(m_scene, {m_vexscan, m_gridcheck}, {});
}

// Ten is the highest count that still lets an entry through. Vexscan passes at 10 and raises it to
// 11, gridcheck then meets 11 and is refused with code 5, and the driver behind it is not visited,
// so the result is false.
TEST_F(DailyCountTest, EntryThatPassesTheLimitLaunchesAndTheNextStopsTheVisit)
{
    EXPECT_FALSE(Decide({kVexscan, kGridcheck, kDriver}, 10));
    EXPECT_EQ(m_scene.DailyCount(), 11);
    EXPECT_EQ(m_scene.Reports(), (std::vector<std::string>{"launch vexscan error code is 0",
                                                           "launch gridcheck error code is 5"}));
    ExpectCounters(m_scene, {0, 1, 0});
    ExpectStarts(m_scene, {m_vexscan}, {m_gridcheck});
}

// ---- The daily-counter reset timer -----------------------------------------------------------

class LaunchCountResetTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the host state is reset while the log
    // capture and the client directory still exist.
    void TearDown() override { zyn::test::ResetAll(); }

    std::string DailyFile() const { return m_client / "total_plugin_launch_count"; }

    sgtest::ClientDir m_client;
    zyn::CLogCapture m_log;
};

// An id of 0 means that no reset timer is running. Init starts one; a second Init must succeed
// without replacing it, and neither call may log anything.
TEST_F(LaunchCountResetTest, InitStartsOneResetTimer)
{
    CLaunchPluginAfterReboot relaunch;
    EXPECT_EQ(relaunch.GetClearTimerId(), 0u);
    ASSERT_TRUE(relaunch.Init());
    const uint64_t timerId = relaunch.GetClearTimerId();
    EXPECT_NE(timerId, 0u);
    // A guard started again keeps the reset it has.
    EXPECT_TRUE(relaunch.Init());
    EXPECT_EQ(relaunch.GetClearTimerId(), timerId);
    EXPECT_TRUE(m_log.Records().empty());
}

// Follows the timer through its whole life: another timer's id is ignored, its own id deletes the
// counter and clears the stored id, and after that even the old id has no effect.
TEST_F(LaunchCountResetTest, OwnTimerDeletesTheDailyCounterOnce)
{
    ASSERT_TRUE(WriteIntToFile(DailyFile(), 7));
    CLaunchPluginAfterReboot relaunch;
    ASSERT_TRUE(relaunch.Init());
    const uint64_t timerId = relaunch.GetClearTimerId();

    // The host passes the id of the timer that fired, so timerId + 1 stands for someone else's and
    // must change nothing.
    relaunch.timeEvent(static_cast<unsigned long>(timerId + 1));
    EXPECT_TRUE(sgtest::Exists(DailyFile()));
    EXPECT_EQ(relaunch.GetClearTimerId(), timerId);

    relaunch.timeEvent(static_cast<unsigned long>(timerId));
    EXPECT_FALSE(sgtest::Exists(DailyFile()));
    EXPECT_EQ(relaunch.GetClearTimerId(), 0u);
    // Gone: a late call of the old id finds nothing to do.
    ASSERT_TRUE(WriteIntToFile(DailyFile(), 2));
    relaunch.timeEvent(static_cast<unsigned long>(timerId));
    EXPECT_TRUE(sgtest::Exists(DailyFile()));
}

// The stored id is given up only once the counter is gone. When the deletion fails the timer
// stays, so a later tick can try again.
TEST_F(LaunchCountResetTest, TimerStaysWhileTheCounterCannotBeDeleted)
{
    ASSERT_TRUE(WriteIntToFile(DailyFile(), 7));
    // Comes after the counter is written, as the file can no longer be changed from here on. The
    // attribute is dropped at the end of the test, before the fixture's directory goes.
    const sgtest::ScopedImmutable immutable(DailyFile());
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root on a file system that has it";
    }
    CLaunchPluginAfterReboot relaunch;
    ASSERT_TRUE(relaunch.Init());
    const uint64_t timerId = relaunch.GetClearTimerId();
    relaunch.timeEvent(static_cast<unsigned long>(timerId));
    EXPECT_TRUE(sgtest::Exists(DailyFile()));
    EXPECT_EQ(relaunch.GetClearTimerId(), timerId);
}

// A counter that does not exist counts as deleted. Treating it as a failure would keep the timer
// running with nothing to do.
TEST_F(LaunchCountResetTest, TimerWithoutACounterEndsAtOnce)
{
    CLaunchPluginAfterReboot relaunch;
    ASSERT_TRUE(relaunch.Init());
    relaunch.timeEvent(static_cast<unsigned long>(relaunch.GetClearTimerId()));
    EXPECT_EQ(relaunch.GetClearTimerId(), 0u);
}

// The reset runs on the host's timer thread while the guard thread decides; they share only
// the timer id.
TEST(LaunchCountResetThreads, ResetOnTheTimerThreadMeetsTheDecision)
{
    // An orderly reboot with just the driver on the list, so the decision launches whether it
    // reads the daily counter before or after the timer deletes it.
    const sgtest::RelaunchScene scene;
    InstallAgent(scene);
    scene.SetBooted(true);
    scene.WriteShutdownMarker("stop");
    scene.WritePluginList({kDriver});
    ASSERT_TRUE(WriteIntToFile(scene.Client() / "total_plugin_launch_count", 3));
    CLaunchPluginAfterReboot relaunch;
    ASSERT_TRUE(relaunch.Init());
    // Read before the thread starts, because the reset sets the stored id to 0.
    const auto timerId = static_cast<unsigned long>(relaunch.GetClearTimerId());

    std::thread timer([&relaunch, timerId] { relaunch.timeEvent(timerId); });
    bool rebooted = false;
    const bool launched = relaunch.IsLaunchedAfterRestart(rebooted);
    // The join comes before the checks, so the reset has finished by then, and before `relaunch`,
    // which the thread holds by reference, is destroyed.
    timer.join();

    EXPECT_TRUE(launched);
    // Only results that hold in either order are checked. The daily counter is left out, since its
    // final value depends on which thread came first.
    EXPECT_EQ(relaunch.GetClearTimerId(), 0u);
    EXPECT_EQ(scene.PluginCount("quorvane"), 1);
}

}  // namespace
