/*
 * Drives the module from start to stop through the host's channel and hub, and checks its
 * handlers, guard thread, task answers, event reports and uninstall entries. Messages are handled
 * on the host's delivery threads, while the guard thread runs queued tasks and reports events at
 * its own pace, so its effects are polled for and a handler's own effects are checked directly.
 * The evidence is what the host recorded: log lines, sent messages and sleeps. Tests that need
 * protection start the module, release its start-up and install through a task, in that order.
 */
#include "module/ModuleSelfGuard.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostScene.h"
#include "ModuleScene.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/ChildProcess.h"
#include "common/FakeProcessUtil.h"
#include "events/ReportCheck.h"
#include "guard/SelfGuardMain.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using zyn::test::SleepCall;

constexpr char kLogSource[] = "ModuleSelfGuard";
constexpr char kGuardSource[] = "SelfGuardMain";
constexpr char kConfigDoneText[] = "end to wait self guard config";
// The guard thread's two phases are told apart by the length of their recorded waits: this one
// while it polls for the first configuration, the next one between passes of its loop. The tests
// count waits of exactly these lengths, so both must match the module's own.
constexpr unsigned long kConfigPollMs = 1000;
constexpr unsigned long kIdlePassMs = 2000;
// The agent daemon in the process table of the install scene.
constexpr int kSceneAgentPid = 4242;

// The four registrations, in the order the module makes them.
constexpr const char* kHandlerMessages[] = {
    "T_MSG_PLUGIN_CLIENT_CONFIG",
    "T_MSG_CHECK",
    "T_MSG_PUSH_CLIENT_CONF",
    "T_MSG_RESET_PLUGIN_LAUNCH_COUNT",
};

// Keeps the order of the table, not the order of registration, so the result can be compared
// directly with the full list.
std::vector<std::string> RegisteredHandlers()
{
    std::vector<std::string> names;
    for (const char* name : kHandlerMessages) {
        if (GetMsgTransmitInstance()->HasHandler(name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> AllHandlers()
{
    return std::vector<std::string>(std::begin(kHandlerMessages), std::end(kHandlerMessages));
}

// Counts records, not occurrences: a record that holds the text twice still adds one.
std::size_t LinesWith(const zyn::CLogCapture& log, const std::string& text)
{
    std::size_t count = 0;
    for (const zyn::LogRecord& record : log.Records()) {
        count += record.text.find(text) != std::string::npos ? 1u : 0u;
    }
    return count;
}

std::vector<Json::Value> Reports(const char* name)
{
    std::vector<Json::Value> reports;
    for (const SentMsgRecord& record : sgtest::SentMessages(name)) {
        reports.push_back(sgtest::ParseJson(record.payload));
    }
    return reports;
}

std::size_t ReportsOfType(const std::string& type)
{
    std::size_t count = 0;
    for (const Json::Value& report : Reports(sgtest::kEventMessage)) {
        count += report["type"].asString() == type ? 1u : 0u;
    }
    return count;
}

// Gives a JSON null when no result was sent.
Json::Value LastTaskResult()
{
    const std::vector<Json::Value> results = Reports(sgtest::kTaskResultMessage);
    return results.empty() ? Json::Value() : results.back();
}

int TaskErrorCode(const Json::Value& result)
{
    // A missing member reads as null and null converts to 0, so a 0 from here means success only
    // once a result is known to have arrived.
    return result["check_msg"][0]["execinfo"][0]["errCode"].asInt();
}

// Sends a signal to this process from a process of its own, which then ends.
void KillFromAnotherProcess(int sig)
{
    // Taken before the fork, because in the child the same call would give the child's own id.
    const pid_t target = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        // The child leaves with _exit so that it runs no exit handlers and flushes no buffers
        // copied from the test process. Its exit code tells whether the signal could be sent.
        _exit(kill(target, sig) == 0 ? 0 : 1);
    }
    EXPECT_EQ(sgtest::WaitForChildEnd(sender), sgtest::kChildPassed);
}

class ModuleTest : public testing::Test {
protected:
    // Started, past its start-up, with protection installed through a server task.
    void StartProtected()
    {
        // The check handler exists only after the start, and the guard thread takes up tasks only
        // after the first configuration, hence this order. A failed assertion here leaves this
        // helper but not the test that called it.
        ASSERT_TRUE(m_scene.Module().StartWork());
        m_scene.ReleaseStartUp();
        ASSERT_TRUE(m_scene.InstallThroughTask("1"));
        ASSERT_EQ(TaskErrorCode(LastTaskResult()), 0);
        ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    }

    bool WaitForMorePasses(std::size_t more)
    {
        // The target is relative to the waits already recorded: after 5 passes, asking for 3 more
        // waits for a count of 8. The first of them may close a pass that was already under way,
        // so a caller that needs a whole pass should ask for more than one.
        const std::size_t target = m_scene.Sleeps().CountOf(SleepCall::WAIT, kIdlePassMs) + more;
        return sgtest::WaitUntil(
            [&] { return m_scene.Sleeps().CountOf(SleepCall::WAIT, kIdlePassMs) >= target; });
    }

    sgtest::ModuleScene m_scene;
};

TEST_F(ModuleTest, StartRegistersTheFourHandlersAndStopTakesThemDownOnce)
{
    CModuleSelfGuard& module = m_scene.Module();
    EXPECT_FALSE(module.IsWork());
    EXPECT_TRUE(module.StopWork()) << "a module not started is stopped";
    ASSERT_TRUE(module.StartWork());
    EXPECT_TRUE(module.IsWork());
    EXPECT_EQ(RegisteredHandlers(), AllHandlers());
    EXPECT_TRUE(module.StartWork()) << "a working module stays as it is";
    // The line comes from the guard thread, which may not have run yet when the start returns, so
    // it is polled for. The count of exactly one also shows that the second start launched no
    // second thread.
    EXPECT_TRUE(sgtest::WaitUntil([this] { return LinesWith(m_scene.Log(), "run Enter") == 1; }));

    EXPECT_TRUE(module.StopWork());
    EXPECT_FALSE(module.IsWork());
    EXPECT_TRUE(RegisteredHandlers().empty());
    // Checked without polling: a stop must not return before the guard thread has ended.
    EXPECT_EQ(LinesWith(m_scene.Log(), "CSelfGuardMainThread exit"), 1u);
    // An unchanged number of records shows that stopping a stopped module does no second teardown.
    const std::size_t lines = m_scene.Log().Records().size();
    EXPECT_TRUE(module.StopWork());
    EXPECT_EQ(m_scene.Log().Records().size(), lines);

    // A later start reuses the guard object and runs its thread again.
    ASSERT_TRUE(module.StartWork());
    // The log was not cleared in between, so the second run brings the count to 2.
    EXPECT_TRUE(sgtest::WaitUntil([this] { return LinesWith(m_scene.Log(), "run Enter") == 2; }));
}

TEST_F(ModuleTest, RefusedRegistrationUndoesTheEarlierOnesAndMakesNoLaterOne)
{
    CModuleSelfGuard& module = m_scene.Module();
    // From the last registration to the first, each refused along with all after it, so that
    // a registration tried after the first refusal would show.
    for (std::size_t refused = std::size(kHandlerMessages); refused-- > 0;) {
        // The loop head compares and then decrements, so the body sees 3, 2, 1 and 0 and the
        // unsigned index is never used after it wraps.
        SCOPED_TRACE(kHandlerMessages[refused]);
        // Refusals add up over the passes but log lines must not, or the counts below would
        // include earlier failures.
        m_scene.install.download.log.Clear();
        GetMsgTransmitInstance()->RefuseRegistration(kHandlerMessages[refused]);
        EXPECT_FALSE(module.StartWork());
        EXPECT_FALSE(module.IsWork());
        EXPECT_TRUE(RegisteredHandlers().empty());
        EXPECT_TRUE(m_scene.Log().HasLine(
            kLogSource, SG_LOG_SEVERE,
            std::string("AddProtocolHandler fail for ") + kHandlerMessages[refused]));
        // One line proves that the module gave up at the first refusal. With index 1 the handlers
        // 1, 2 and 3 are all refused, so a module that carried on would log three.
        EXPECT_EQ(LinesWith(m_scene.Log(), "AddProtocolHandler fail for"), 1u);
        // The guard thread must not run when the handlers are incomplete.
        EXPECT_EQ(LinesWith(m_scene.Log(), "run Enter"), 0u);
        // Undoing the partial start must itself succeed; this line would tell that it had not.
        EXPECT_FALSE(m_scene.Log().Contains("stop self guard module fail when init"));
    }
}

TEST_F(ModuleTest, GuardThatCannotStartLeavesTheModuleDown)
{
    CModuleSelfGuard& module = m_scene.Module();
    // Without the host's hub the guard's local client cannot register.
    CSingleton<CIpc>::RemoveInstance();
    EXPECT_FALSE(module.StartWork());
    EXPECT_TRUE(m_scene.Log().HasLine(kGuardSource, SG_LOG_ERROR, "init self guard ipc fail"));
    EXPECT_FALSE(module.IsWork());
    EXPECT_TRUE(RegisteredHandlers().empty());

    // The new hub serves the retry and also gives the scene's destructor an instance to remove.
    // The retry uses the same module object, so it shows that the failed start left nothing behind
    // that blocks a later one.
    static_cast<void>(CSingleton<CIpc>::NewInstance());
    EXPECT_TRUE(module.StartWork());
    EXPECT_EQ(RegisteredHandlers(), AllHandlers());
}

TEST_F(ModuleTest, WithoutTheEbpfManagerNothingStartsAndNothingIsTornDown)
{
    // The module object is made while the manager still exists, so the failure below shows that
    // the lookup takes place at each start and not just at construction.
    CModuleSelfGuard& module = m_scene.Module();
    m_scene.install.ebpf.reset();
    EXPECT_FALSE(module.StartWork());
    EXPECT_TRUE(
        m_scene.Log().HasLine(kLogSource, SG_LOG_SEVERE, "get self guard mgr or loader fail"));
    // The lookup fails before anything is registered, so there is nothing to undo and the teardown
    // must not even be tried.
    EXPECT_FALSE(m_scene.Log().Contains("stop self guard module fail when init"));
    EXPECT_TRUE(RegisteredHandlers().empty());
    EXPECT_FALSE(module.StartSelfGuardModuleForUninstall());
    EXPECT_TRUE(m_scene.Log().HasLine(kLogSource, SG_LOG_SEVERE,
                                      "get self guard mgr or loader fail while uninstall"));
}

TEST_F(ModuleTest, StartReportsAnInsecureAgentTree)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the agent tree is checked only for an agent running as root";
    }
    const std::string root = m_scene.install.download.agent.RootDir();
    // World-writable is what the check must object to. The last line of the test puts the mode
    // back so that the sandbox ends as it began.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    ASSERT_TRUE(m_scene.Module().StartWork());
    std::vector<std::string> infos;
    for (const Json::Value& event : Reports(sgtest::kErrorMessage)) {
        infos.push_back(event["info"].asString());
    }
    // Comparing the whole list demands exactly one report, and reading it right after the start
    // demands that it was sent before the start returned. Owner 0 is certain because the test goes
    // on only as root.
    EXPECT_EQ(infos, std::vector<std::string>{"agent directory " + root +
                                              " is not secure: owner 0, mode 0777; it must "
                                              "belong to root and be writable by nobody else"});
    EXPECT_TRUE(m_scene.Module().IsWork()) << "reported, not refused";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
}

// The server learns why protection fell back to eBPF, right after the task's result.
TEST_F(ModuleTest, MissingDigestIsReportedAfterTheTaskResult)
{
    ASSERT_TRUE(m_scene.Module().StartWork());
    m_scene.ReleaseStartUp();
    m_scene.install.download.server.SetFault(sgtest::DownloadFault::NO_DIGEST);
    m_scene.install.AnnounceEbpfStart(SECGUARD_TEST_START_RUNNING);
    ASSERT_TRUE(m_scene.InstallThroughTask("1"));
    EXPECT_EQ(TaskErrorCode(LastTaskResult()), -136);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix and leaves the rest of the address open.
    const auto isDigestEvent = [](const SentMsgRecord& sent) {
        return sent.name == sgtest::kErrorMessage &&
               sgtest::ParseJson(sent.payload)["info"].asString().rfind(
                   "download ko md5 file fail from https://", 0) == 0;
    };
    // The install helper returns as soon as the task's result is out, and this event follows it,
    // so it needs a wait of its own.
    ASSERT_TRUE(sgtest::WaitUntil([&] {
        const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
        return std::any_of(sent.begin(), sent.end(), isDigestEvent);
    }));
    // Both searches run over this one copy, since iterators can be compared only within the same
    // container. Neither ends at the end of the list: the install was answered and the wait above
    // saw the event, so the later dereference is valid.
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    const auto result = std::find_if(sent.begin(), sent.end(), [](const SentMsgRecord& record) {
        return record.name == sgtest::kTaskResultMessage;
    });
    const auto event = std::find_if(sent.begin(), sent.end(), isDigestEvent);
    EXPECT_LT(result, event);
    EXPECT_NE(sgtest::ParseJson(event->payload)["info"].asString().find("HTTP status 404"),
              std::string::npos);
}

TEST_F(ModuleTest, FirstConfigurationReleasesTheLoopWhichReportsEventsAndKills)
{
    ASSERT_TRUE(m_scene.Module().StartWork());
    // The thread polls for the server's configuration and does nothing else meanwhile.
    const std::size_t polls = m_scene.Sleeps().CountOf(SleepCall::WAIT, kConfigPollMs);
    // Three further waits of the polling length show a thread that is alive and still held back,
    // not one that has yet to begin.
    EXPECT_TRUE(sgtest::WaitUntil(
        [&] { return m_scene.Sleeps().CountOf(SleepCall::WAIT, kConfigPollMs) >= polls + 3; }));
    EXPECT_FALSE(m_scene.Log().Contains(kConfigDoneText));
    EXPECT_FALSE(OldQuorvaneIsUninstall());

    m_scene.ReleaseStartUp();
    EXPECT_TRUE(m_scene.Log().HasLine(kGuardSource, SG_LOG_INFO, kConfigDoneText));
    EXPECT_TRUE(m_scene.Log().HasLine(kGuardSource, SG_LOG_INFO, "uninstall old Quorvane success"));
    ASSERT_TRUE(m_scene.InstallThroughTask("1"));
    EXPECT_EQ(TaskErrorCode(LastTaskResult()), 0);
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    EXPECT_TRUE(m_scene.install.Driver().IsLoaded());

    // Tamper events of the driver, under the open-event budget.
    sgtest::PushEvents(m_scene.install.Driver(), std::vector<event_type>(31, EVENT_OPEN));
    // The unlink goes in last as a marker: once it is reported and the queue is empty, the 31 open
    // events before it have been dealt with and can be counted without another wait.
    sgtest::PushEvents(m_scene.install.Driver(), {EVENT_UNLINK});
    EXPECT_TRUE(sgtest::WaitUntil([this] {
        return m_scene.install.Driver().PendingEvents() == 0 && ReportsOfType("unlink") == 1;
    }));
    // Of the 31 open events the last exceeds the budget and is dropped. The unlink still gets
    // through, so the budget does not cover other types.
    EXPECT_EQ(ReportsOfType("open"), 30u);
    // This must run before the kill below, whose report carries the other kernel mode and would
    // fail the check.
    for (const Json::Value& report : Reports(sgtest::kEventMessage)) {
        EXPECT_EQ(report["kernelMode"].asString(), "ko");
    }

    // The install put the kill-signal filter in place: a kill from user space is reported.
    KillFromAnotherProcess(SIGINT);
    EXPECT_TRUE(sgtest::WaitUntil([] { return ReportsOfType("kill") == 1; }));
    // The list still holds the driver's reports from above, so the kill has to be picked out by
    // type.
    for (const Json::Value& report : Reports(sgtest::kEventMessage)) {
        if (report["type"].asString() == "kill") {
            EXPECT_EQ(report["sig"].asInt(), SIGINT);
            EXPECT_EQ(report["kernelMode"].asString(), "ebpf");
            EXPECT_EQ(report["dstProcessPid"].asInt(), zyn::GetProcessUtil()->GetCurrentPid());
        }
    }

    EXPECT_TRUE(m_scene.Module().StopWork());
    EXPECT_TRUE(RegisteredHandlers().empty());
    // The driver stays loaded and protecting; only an uninstall removes it.
    EXPECT_TRUE(m_scene.install.Driver().IsLoaded());
    EXPECT_EQ(m_scene.install.Driver().Status(), 1);
}

TEST_F(ModuleTest, CheckTaskIsAcknowledgedAtOnceAndRunByTheLoopUnlessHeldOff)
{
    ASSERT_TRUE(m_scene.Module().StartWork());
    m_scene.ReleaseStartUp();
    // The mode is a set of bits sent as text: "1" holds queued tasks back, "2" switches off the
    // relaunch after a reboot, and "0" clears both.
    m_scene.DeliverClientConf(R"({"self_guard_mode": "1"})");
    m_scene.DeliverCheckTask("7", R"({"cmdType": "install", "version": "1", "kernelGray": true})");
    // No polling is needed, because the handler sends the acknowledgement itself and the delivery
    // has waited for it. The check below for an absent result relies on the loop having passed
    // several times since.
    const std::vector<SentMsgRecord> acks = sgtest::SentMessages("T_MSG_CHECK_RSP");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].payload,
              R"({"cmd_idx":"7","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"})");
    EXPECT_EQ(acks[0].traceId, "trace-7");
    EXPECT_EQ(acks[0].priority, 2);
    EXPECT_EQ(acks[0].flags, 0);

    // Held off: the loop passes and leaves the task queued.
    ASSERT_TRUE(WaitForMorePasses(3));
    EXPECT_TRUE(sgtest::SentMessages(sgtest::kTaskResultMessage).empty());
    // The task is not delivered again, so the result that follows proves it stayed in the queue
    // while held.
    m_scene.DeliverClientConf(R"({"self_guard_mode": "0"})");
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return !sgtest::SentMessages(sgtest::kTaskResultMessage).empty(); }));
    EXPECT_EQ(TaskErrorCode(LastTaskResult()), 0);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);

    // Bit one of the mode switches the relaunch after a reboot off, and its absence on.
    m_scene.DeliverClientConf(R"({"self_guard_mode": "2"})");
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
    m_scene.DeliverClientConf(R"({"self_guard_mode": "0"})");
    EXPECT_TRUE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
}

// A stop while the loop runs an install whose digest download stalls: the download is
// aborted, that task alone is answered, as a failed download, and the next start runs the rest.
// The delivery, guard and test threads meet in a stop.
using ModuleStopThreads = ModuleTest;

TEST_F(ModuleStopThreads, StopDuringAStalledInstallAnswersItAndLeavesTheRestForTheNextStart)
{
    ASSERT_TRUE(m_scene.Module().StartWork());
    m_scene.ReleaseStartUp();
    m_scene.install.download.server.SetFault(sgtest::DownloadFault::STALLED_DIGEST);
    const char* const install = R"({"cmdType": "install", "version": "1", "kernelGray": true})";
    for (const char* cmdIdx : {"1", "2", "3"}) {
        m_scene.DeliverCheckTask(cmdIdx, install);
    }
    // One request means the first task has reached its download. The stall keeps the loop there,
    // so tasks 2 and 3 are certain to be still queued when the stop comes.
    ASSERT_TRUE(sgtest::WaitUntil(
        [this] { return m_scene.install.download.server.Requests().size() == 1; }));

    EXPECT_TRUE(m_scene.Module().StopWork());
    // Read without polling: the interrupted task has to be answered before the stop returns.
    const std::vector<Json::Value> stopped = Reports(sgtest::kTaskResultMessage);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["cmd_idx"].asString(), "1");
    EXPECT_EQ(TaskErrorCode(stopped[0]), -5);
    // The queue belongs to the worker singleton and not to the running thread, which is why it
    // outlives the stop.
    EXPECT_EQ(CSingleton<CSelfGuardWorker>::GetInstance()->GetMessageCount(), 2u);
    EXPECT_FALSE(m_scene.install.Driver().IsLoaded());

    // Cleared before the start, or task 2 would stall as task 1 did. No second client
    // configuration is sent either: the one from the first run still releases the loop.
    m_scene.install.download.server.SetFault(sgtest::DownloadFault::NONE);
    ASSERT_TRUE(m_scene.Module().StartWork());
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return sgtest::SentMessages(sgtest::kTaskResultMessage).size() == 3; }));
    // The list still begins with the answer to the stopped task, so index 1 is the first result of
    // the second run.
    const std::vector<Json::Value> results = Reports(sgtest::kTaskResultMessage);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["cmd_idx"].asString(), "2");
    EXPECT_EQ(TaskErrorCode(results[1]), 0);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    // Each start took a reference on the guard object; the scene gives back one.
    EXPECT_TRUE(m_scene.Module().StopWork());
    CSingleton<CSelfGuardMain>::RemoveInstance();
}

TEST_F(ModuleTest, PluginConfigurationSwitchesProtectionOffAndOn)
{
    StartProtected();
    struct SwitchCase {
        const char* enabled;
        SELF_GUARD_STATE state;
        int driverStatus;
    };
    // The switch goes off again before "2" is tried, so that finding protection on afterwards is
    // the work of that value and not left over from "1".
    const SwitchCase cases[] = {{"0", SELF_GUARD_STATE_OFF, 0},
                                {"1", SELF_GUARD_STATE_ON, 1},
                                {"0", SELF_GUARD_STATE_OFF, 0},
                                {"2", SELF_GUARD_STATE_ON, 1}};
    for (const SwitchCase& switchCase : cases) {
        SCOPED_TRACE(switchCase.enabled);
        m_scene.DeliverPluginSwitch(switchCase.enabled);
        // Checked at once, because the switch is made by the message handler and is not queued for
        // the guard thread.
        EXPECT_EQ(GetSelfGuardState(), switchCase.state);
        EXPECT_EQ(m_scene.install.Driver().Status(), switchCase.driverStatus);
        EXPECT_EQ(GetSelfGuardSwitch(), switchCase.driverStatus == 1);
    }
}

TEST_F(ModuleTest, LostConnectionSwitchesProtectionOffThenRemovesItLoginSwitchesItOn)
{
    StartProtected();
    // Each notice is published and handled before the next, so the count advances by exactly one
    // at a time and the limits can be approached step by step.
    const auto disconnect = [this](int times) {
        for (int i = 0; i < times; ++i) {
            m_scene.PublishLocalMessage("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect": 0})");
        }
    };
    // Four losses change nothing and the fifth switches protection off.
    disconnect(4);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    disconnect(1);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OFF);
    EXPECT_TRUE(
        m_scene.Log().HasLine("SelfGuardIpc", SG_LOG_INFO, "network disconnect count is 5"));

    m_scene.PublishLocalMessage("T_MSG_LOGIN_RSP", "");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);

    // The login started the count afresh: these 30 and the one after them are logged as 31, where
    // a count carried on from 5 would have reached 36. At 30 the driver is switched off but still
    // loaded, and only the next loss removes it.
    disconnect(30);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OFF);
    EXPECT_TRUE(m_scene.install.Driver().IsLoaded());
    disconnect(1);
    EXPECT_TRUE(
        m_scene.Log().HasLine("SelfGuardIpc", SG_LOG_INFO, "network disconnect count is 31"));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(m_scene.install.Driver().IsLoaded());
}

TEST_F(ModuleTest, UninstallEntryPointsRemoveProtectionAndLogTheirCode)
{
    StartProtected();
    EXPECT_TRUE(m_scene.Module().DisableServiceProtectFroUpdate());
    EXPECT_TRUE(m_scene.Module().UninstallSelfGuardForUninstall());
    // The outcome is logged at error level even when the code is 0, so the level alone does not
    // tell a failed removal from a successful one.
    EXPECT_TRUE(m_scene.Log().HasLine(kLogSource, SG_LOG_ERROR,
                                      "uninstall self guard error code is 0, error is "));
    EXPECT_FALSE(m_scene.install.Driver().IsLoaded());
}

// The uninstall program's entry and the trusted uninstall request: each answers with whether
// the removal succeeded and logs the removal's code, and the request first asks who calls.
TEST(ModuleUninstall, EntryPointsAnswerWithTheRemovalsOutcome)
{
    using Arrange = void (*)(sgtest::FakeProcessUtil & processes);
    struct EntryCase {
        const char* name;
        bool request;  // else the uninstall program's entry, which asks nobody
        Arrange arrange;
        bool result;
        const char* logged;
    };
    // This process is the agent the scene's process table lists.
    const Arrange nothing = [](sgtest::FakeProcessUtil& processes) {
        processes.SetCurrentPid(kSceneAgentPid);
    };
    const Arrange conflicting = [](sgtest::FakeProcessUtil& processes) {
        processes.SetCurrentPid(kSceneAgentPid);
        processes.Add(977, {1, "falcon-sensor", "/opt/CrowdStrike/falcon-sensor", "", "", false});
    };
    const Arrange otherAgent = [](sgtest::FakeProcessUtil& processes) {
        processes.SetCurrentPid(kSceneAgentPid);
        processes.Add(900, {1, "Braxell", "/opt/ostrum/bin/Braxell", "Braxell", "", false});
    };
    // The process is added with capitals in its path while the expected message has it in lower
    // case, so the module must lower the path before it reports it.
    const char* const refused =
        "uninstall self guard error code is 6, error is conflict software is "
        "/opt/crowdstrike/falcon-sensor";
    const EntryCase cases[] = {
        {"request, trusted", true, nothing, true,
         "uninstall self guard error code is 0, error is "},
        {"request, refused removal", true, conflicting, false, refused},
        {"request, another agent runs", true, otherAgent, false,
         "please uninstall self guard or ostrum in ostrum console"},
        {"uninstall program, refused removal", false, conflicting, false, refused},
    };
    for (const EntryCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case gets a scene of its own, because a successful removal would leave the next one
        // without protection to remove.
        sgtest::ModuleScene scene;
        CModuleSelfGuard& module = scene.Module();
        ASSERT_TRUE(module.StartWork());
        scene.ReleaseStartUp();
        ASSERT_TRUE(scene.InstallThroughTask("1"));
        ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
        // Changed only after the install, so that the install still sees the scene's ordinary
        // process table and just the removal meets the added process.
        entry.arrange(scene.install.processes.Fake());

        EXPECT_EQ(entry.request ? module.StartSelfGuardModuleForUninstall()
                                : module.UninstallSelfGuardForUninstall(),
                  entry.result);
        EXPECT_TRUE(scene.Log().HasLine(kLogSource, SG_LOG_ERROR, entry.logged));
        // A refusal must leave protection whole: the driver stays loaded and the state stays on.
        // There is no halfway outcome.
        EXPECT_EQ(scene.install.Driver().IsLoaded(), !entry.result);
        EXPECT_EQ(GetSelfGuardState(),
                  entry.result ? SELF_GUARD_STATE_REMOVED : SELF_GUARD_STATE_ON);
        EXPECT_TRUE(module.StopWork());
        // This flag outlives the scene, and releasing the start-up waits for it. Left true, it
        // would let the next case go on before its own guard thread was through. It is reset after
        // the stop, when no thread is left to set it again.
        SetOldQuorvaneUninstallState(false);
    }
}

TEST_F(ModuleTest, HealthQueryReportsAHungLoopOnlyOnceTheOldBuildsAreGone)
{
    ASSERT_TRUE(m_scene.Module().StartWork());
    // Waiting for the server, the loop has not begun: no hang, however often asked.
    for (int query = 0; query < 3; ++query) {
        EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    }
    m_scene.ReleaseStartUp();
    // An install task whose digest never comes holds the loop in one pass.
    m_scene.install.download.server.SetFault(sgtest::DownloadFault::STALLED_DIGEST);
    m_scene.DeliverCheckTask("9", R"({"cmdType": "install", "version": "1", "kernelGray": true})");
    // The request for the digest shows that the loop has entered the pass that will not end;
    // before that, a query could find a healthy loop.
    ASSERT_TRUE(
        sgtest::WaitUntil([this] { return m_scene.install.download.server.WasAskedFor(".md5"); }));
    // Asked repeatedly, since a pass that has only just stalled need not count as hung at the
    // first query.
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang") == 1; }));
    EXPECT_TRUE(m_scene.Log().Contains("self guard thread hang, index is ", SG_LOG_ERROR));
    // A stop lets the running task finish: its result is sent before the stop returns.
    EXPECT_TRUE(m_scene.Module().StopWork());
    EXPECT_EQ(sgtest::SentMessages(sgtest::kTaskResultMessage).size(), 1u);
}

}  // namespace
