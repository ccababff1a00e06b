/*
 * Drives the guard thread through its start-up and its loop. The thread polls for a first
 * configuration, holds while the server keeps bit zero of the mode set, removes the old driver's
 * processes, and then makes passes that run queued tasks and, with protection on, fetch driver
 * events. Its waits return at once and are recorded by amount, so a test knows where the thread is
 * by the amount it waits for and how far it got by the count. Tests steer it from outside through
 * the delivered mode, the process table, the task queue and the protection state. Configuration,
 * removal state and protection state outlast a stop, so a restarted thread meets what the previous
 * run left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostScene.h"
#include "HostTestControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/FakeProcessUtil.h"
#include "guard/SelfGuardMain.h"
#include "guard/SelfGuardStartup.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using zyn::test::SleepCall;

constexpr char kLogSource[] = "SelfGuardMain";
constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";

// The waits are told apart by their length alone, so a changed interval in the guard code must be
// changed here too, or the tests wait for an amount that never comes.
constexpr unsigned long kConfigPollMs = 1000;
constexpr unsigned long kHoldOffMs = 60000;
// Twelve hours in milliseconds: 12 * 60 * 60 * 1000 = 43200000.
constexpr unsigned long kRetryMs = 43200000;
// The same amount as kConfigPollMs, so the recorder cannot tell the two waits apart. A test that
// counts event passes has to deliver the configuration before the start, which leaves no polls to
// be counted.
constexpr unsigned long kEventPassMs = 1000;
// Also the wait of a pass with protection on when the driver has no event to give.
constexpr unsigned long kIdlePassMs = 2000;
// Counted in passes of the loop, not in seconds.
constexpr unsigned long kBudgetPeriod = 43200;
constexpr std::size_t kOpenBudget = 30;

constexpr char kEnterText[] = "CSelfGuardMainThread::run Enter";
constexpr char kExitText[] = "CSelfGuardMainThread exit";
constexpr char kConfigDoneText[] = "end to wait self guard config";
constexpr char kRemovedText[] = "uninstall old Quorvane success";
constexpr char kOldDriverProcess[] = "Quorvane";
// With both processes present the removal fails with SELF_GUARD_ERR_OLD_PROCESS_COUNT, code 110,
// and goes on failing until they are gone.
constexpr int kOldDriverPids[] = {4100, 4101};

// The server's client configuration, as the handler takes it on the delivery thread.
void DeliverClientConf(const std::string& mode)
{
    // The handler lives only for this call; the mode it takes over stays in force for the guard
    // thread afterwards. For mode "1" the message is {"client_conf": {"self_guard_mode": "1"}},
    // with the number sent as a string.
    CClientConfMsgForSelfGuardHandler handler;
    handler.handler(R"({"client_conf": {"self_guard_mode": ")" + mode + R"("}})");
}

// Root runs the old program file of the agent's install directory twice.
void AddOldDriverProcesses(sgtest::FakeProcessUtil& processes, const std::string& program)
{
    for (const int pid : kOldDriverPids) {
        processes.Add(pid, {1, kOldDriverProcess, program, program, "", false});
    }
}

void RemoveOldDriverProcesses(sgtest::FakeProcessUtil& processes)
{
    for (const int pid : kOldDriverPids) {
        processes.Remove(pid);
    }
}

SelfGuardRtapMessageInfo UnknownTask(const std::string& taskId)
{
    SelfGuardRtapMessageInfo task;
    task.taskId = taskId;
    // The id is part of the index too, so "after" gives "idx-after" and an answer can be matched
    // to its task by searching for the id.
    task.cmdIdx = "idx-" + taskId;
    task.cmdType = "reinstall";
    return task;
}

std::size_t LinesWith(const zyn::CLogCapture& log, const std::string& text)
{
    std::size_t count = 0;
    for (const zyn::LogRecord& record : log.Records()) {
        // Counts records, not occurrences: a line that holds the text twice adds one.
        count += record.text.find(text) != std::string::npos ? 1u : 0u;
    }
    return count;
}

// The host, the worker, a fake process table and the guard main object; the sleeps of the
// test thread and of the guard thread it starts return at once and are recorded.
class GuardLoopTest : public testing::Test {
protected:
    // The host scene, the process table and the sleep recorder are declared before the two
    // pointers, so they are in place when the worker and the guard are created.
    GuardLoopTest()
        : m_pWorker(CSingleton<CSelfGuardWorker>::NewInstance()),
          m_pGuard(CSingleton<CSelfGuardMain>::NewInstance())
    {
    }

    ~GuardLoopTest() override
    {
        // The guard goes first because its thread takes tasks from the worker. Both are gone
        // before the members are destroyed, as the destructor body runs ahead of them.
        CSingleton<CSelfGuardMain>::RemoveInstance();
        CSingleton<CSelfGuardWorker>::RemoveInstance();
    }

    CSelfGuardMain& Guard() { return *m_pGuard; }
    // Waits until the recorder counts `more` further calls of this kind and amount.
    bool WaitForMore(unsigned long amount, std::size_t more)
    {
        // The target counts from the moment of the call: with 5 waits recorded and 2 more wanted
        // it is 7. Waits of an earlier phase therefore never satisfy it, and a caller has to make
        // its change before it calls.
        const std::size_t target = m_sleeps.CountOf(SleepCall::WAIT, amount) + more;
        return sgtest::WaitUntil(
            [&] { return m_sleeps.CountOf(SleepCall::WAIT, amount) >= target; });
    }

    // Starts the thread past its start-up: configuration in, nothing to migrate.
    void StartIntoTheLoop()
    {
        // Delivered before the start, so the thread neither polls for a configuration nor is held
        // off.
        DeliverClientConf("0");
        // A failed ASSERT leaves only this helper and not the test that called it; the test then
        // goes on with the failure already recorded.
        ASSERT_TRUE(Guard().Start());
        // The removal state is set once the old driver is found gone, the last step before the
        // loop. Without old processes the first try gets there.
        ASSERT_TRUE(sgtest::WaitUntil([] { return OldQuorvaneIsUninstall(); }));
    }

    std::string OldProgramPath() const { return m_host.Agent().InstallDir() + "/Quorvane"; }

    // Order matters here: members are destroyed from the bottom up, so the recorder goes first and
    // the host scene last.
    sgtest::HostScene m_host;
    sgtest::ScopedFakeProcessUtil m_processes;
    zyn::test::CSleepRecorder m_sleeps;
    CSelfGuardWorker* m_pWorker;
    CSelfGuardMain* m_pGuard;
};

TEST_F(GuardLoopTest, StartUpWaitPollsForTheFirstConfigurationThenHoldsWhileBitZeroIsSet)
{
    zyn::CStopEvent stop;
    // The stop is requested beforehand, yet one poll is still recorded: the thread waits first and
    // then learns of the stop.
    stop.RequestStop();
    EXPECT_FALSE(WaitSelfGaurdModeInClientConfig(stop));
    EXPECT_EQ(m_sleeps.Calls().size(), 1u);
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kConfigPollMs), 1u);

    // The server answers while the thread polls, first holding protection off, then not.
    stop.Reset();
    // Plays the server from a second thread, because the wait under test blocks this one. Neither
    // phase can end before the next mode is delivered, so both counts of three are sure to be
    // reached.
    std::thread server([this] {
        EXPECT_TRUE(WaitForMore(kConfigPollMs, 3));
        DeliverClientConf("1");
        EXPECT_TRUE(WaitForMore(kHoldOffMs, 3));
        DeliverClientConf("2");
    });
    EXPECT_TRUE(WaitSelfGaurdModeInClientConfig(stop));
    server.join();

    // Any mode with bit zero set holds; a stop ends the hold at once.
    for (const char* mode : {"1", "3", "5"}) {
        // The odd modes 1, 3 and 5 all have bit zero set, whatever the higher bits say.
        SCOPED_TRACE(mode);
        DeliverClientConf(mode);
        // No server thread releases the hold here, so without the stop the call would never
        // return.
        stop.RequestStop();
        m_sleeps.Clear();
        EXPECT_FALSE(WaitSelfGaurdModeInClientConfig(stop));
        EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kHoldOffMs), 1u);
        // The total equals the one hold wait, so no configuration poll took place: a configuration
        // once received is not waited for again.
        EXPECT_EQ(m_sleeps.CallCount(), 1u);
    }
    DeliverClientConf("2");
    m_sleeps.Clear();
    // Mode 2 has bit zero clear, so the call returns true without waiting, although the stop from
    // the loop above is still requested. The stop counts only where there is something to wait
    // for.
    EXPECT_TRUE(WaitSelfGaurdModeInClientConfig(stop));
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kHoldOffMs), 0u);
}

TEST_F(GuardLoopTest, OldDriverRemovalIsRetriedEveryTwelveHoursUntilItSucceeds)
{
    AddOldDriverProcesses(m_processes.Fake(), OldProgramPath());
    zyn::CStopEvent stop;
    // Takes the old processes away after three further retry waits. Until then the loop below can
    // only fail, so it cannot finish too early.
    std::thread oldProgramEnds([this] {
        EXPECT_TRUE(WaitForMore(kRetryMs, 3));
        RemoveOldDriverProcesses(m_processes.Fake());
    });
    EXPECT_EQ(LoopToUninstallQuorvane(stop), 0u);
    oldProgramEnds.join();

    const std::vector<MtCounterRecord> failures =
        sgtest::CountersOf("uninstall_old_self_guard_fail");
    // A lower bound, since the waits return at once and the loop may fail a few more times before
    // the other thread has removed the processes.
    ASSERT_GE(failures.size(), 3u);
    for (const MtCounterRecord& failure : failures) {
        EXPECT_EQ(failure.value, SELF_GUARD_ERR_OLD_PROCESS_COUNT);
    }
    // One wait after every failure, none after the success.
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kRetryMs), failures.size());
    EXPECT_TRUE(m_host.Log().HasLine(
        kLogSource, SG_LOG_ERROR,
        "uninstall old Quorvane fail, error code is 110, error is there are more than 2 Quorvane"));
    EXPECT_TRUE(m_host.Log().HasLine(kLogSource, SG_LOG_INFO, kRemovedText));
    EXPECT_TRUE(OldQuorvaneIsUninstall());
}

// A stop does not prevent the first try. The removal runs once, fails, starts its wait, and the
// stop then ends the loop with the code of that try instead of 0.
TEST_F(GuardLoopTest, StopEndsTheRemovalRetriesWithTheLastCode)
{
    AddOldDriverProcesses(m_processes.Fake(), OldProgramPath());
    zyn::CStopEvent stop;
    stop.RequestStop();
    EXPECT_EQ(LoopToUninstallQuorvane(stop),
              static_cast<unsigned>(SELF_GUARD_ERR_OLD_PROCESS_COUNT));
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kRetryMs), 1u);
    EXPECT_EQ(sgtest::CountersOf("uninstall_old_self_guard_fail").size(), 1u);
    EXPECT_FALSE(m_host.Log().HasLine(kLogSource, SG_LOG_INFO, kRemovedText));
    EXPECT_FALSE(OldQuorvaneIsUninstall());
}

TEST_F(GuardLoopTest, RequestedForcedRemovalTakesThePlaceOfTheMigration)
{
    AddOldDriverProcesses(m_processes.Fake(), OldProgramPath());
    // The request is made before the loop is entered, which then takes the forced path instead of
    // the migration.
    SetForceToUninstall();
    zyn::CStopEvent stop;
    // The old processes stay for the whole test, so the removal cannot succeed; the stop keeps it
    // to one round.
    stop.RequestStop();
    // The code is of no interest here; the log lines tell which of the two removals ran.
    static_cast<void>(LoopToUninstallQuorvane(stop));
    EXPECT_TRUE(
        m_host.Log().HasLine(kLogSource, SG_LOG_INFO, "begin to force uninstall self gaurd"));
    // The removal's own step reports the old program, not the migration.
    EXPECT_TRUE(m_host.Log().HasLine(
        "UninstallSelfGuard", SG_LOG_ERROR,
        "kill old Quorvane fail, error code is 110, error is there are more than 2 Quorvane"));
}

TEST_F(GuardLoopTest, StopEndsEveryStartUpPhaseAndTheNextStartBeginsAtTheTop)
{
    struct Phase {
        const char* name;
        // What the thread waits in, once it got there.
        unsigned long wait;
        void (*prepare)(sgtest::FakeProcessUtil&, const std::string& oldProgram);
    };
    // The rows build on each other. No configuration makes the thread poll, mode 1 holds it, mode
    // 0 with old processes keeps it retrying, and with the processes gone it reaches the loop. In
    // another order, a row would not stop in the phase it names.
    const Phase phases[] = {
        {"waiting for the configuration", kConfigPollMs,
         [](sgtest::FakeProcessUtil&, const std::string&) {}},
        {"held off by the server", kHoldOffMs,
         [](sgtest::FakeProcessUtil&, const std::string&) { DeliverClientConf("1"); }},
        {"retrying the old driver removal", kRetryMs,
         [](sgtest::FakeProcessUtil& processes, const std::string& oldProgram) {
             DeliverClientConf("0");
             AddOldDriverProcesses(processes, oldProgram);
         }},
        {"in the loop", kIdlePassMs,
         [](sgtest::FakeProcessUtil& processes, const std::string&) {
             // Mode 0 from the row before still holds, so only the processes have to go.
             RemoveOldDriverProcesses(processes);
         }},
    };
    std::size_t starts = 0;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        phase.prepare(m_processes.Fake(), OldProgramPath());
        ASSERT_TRUE(Guard().Start());
        ++starts;
        // A second start while the thread runs reports success but starts nothing, which the count
        // of enter lines below confirms.
        EXPECT_TRUE(Guard().Start()) << "a running thread is kept";
        // The second wait shows the thread is repeating this phase, not just passing through it.
        EXPECT_TRUE(WaitForMore(phase.wait, 2));
        EXPECT_TRUE(Guard().Stop());
        EXPECT_FALSE(Guard().IsThreadRunning());
        // One enter and one exit line for each start: every run went in at the top and came out
        // through its regular end.
        EXPECT_EQ(LinesWith(m_host.Log(), kEnterText), starts);
        EXPECT_EQ(LinesWith(m_host.Log(), kExitText), starts);
        EXPECT_TRUE(Guard().Stop()) << "a stopped thread stays stopped";
    }
    // Only the last two runs got past the configuration, and only the last one past the
    // removal of the old builds.
    EXPECT_EQ(LinesWith(m_host.Log(), kConfigDoneText), 2u);
    EXPECT_EQ(LinesWith(m_host.Log(), kRemovedText), 1u);
}

TEST_F(GuardLoopTest, QueuedTasksRunUnlessTheModeIsExactlyOneAndNothingIsFetchedUntilOn)
{
    m_host.LoadDriverWithEvents({EVENT_UNLINK});
    StartIntoTheLoop();
    // The driver holds an event from the beginning, so a fetch made with protection off would show
    // in the pending count below.
    ASSERT_NE(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    struct ModeCase {
        const char* mode;
        bool runs;
    };
    // In the loop only mode 1 itself stops the tasks; mode 3, which would hold the start-up, lets
    // them run. The order keeps the counts simple: after each row the queue holds 1, 0, 1, 0 and 0
    // tasks, because the row after a blocked one also drains what was left.
    const ModeCase cases[] = {{"1", false}, {"3", true}, {"1", false}, {"0", true}, {"2", true}};
    int taskNumber = 0;
    for (const ModeCase& mode : cases) {
        SCOPED_TRACE(mode.mode);
        DeliverClientConf(mode.mode);
        // A pass that read the mode before it changed ends before the task is queued.
        ASSERT_TRUE(WaitForMore(kIdlePassMs, 1));
        m_pWorker->PushMessage(UnknownTask(std::to_string(++taskNumber)));
        // Two waits, because the first may belong to a pass that looked at the queue before the
        // push. The second ends a pass that began with the task in place.
        ASSERT_TRUE(WaitForMore(kIdlePassMs, 2));
        if (mode.runs) {
            EXPECT_TRUE(sgtest::WaitUntil([this] { return m_pWorker->GetMessageCount() == 0; }));
        } else {
            EXPECT_EQ(m_pWorker->GetMessageCount(), 1u);
        }
    }
    // Protection was never on: the pending event stays with the driver.
    EXPECT_EQ(m_host.Driver().PendingEvents(), 1u);
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::WAIT, kEventPassMs), 0u);
    EXPECT_TRUE(sgtest::SentMessages(kEventMessage).empty());

    // Only the state changes here; the event that lay with the driver all along is now fetched and
    // reported.
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    EXPECT_TRUE(sgtest::WaitUntil([] { return !sgtest::SentMessages(kEventMessage).empty(); }));
    EXPECT_TRUE(WaitForMore(kEventPassMs, 0));
    EXPECT_GE(m_sleeps.CountOf(SleepCall::WAIT, kEventPassMs), 1u);
    EXPECT_TRUE(Guard().Stop());
}

TEST_F(GuardLoopTest, ServiceProtectFlagIsCountedOnEveryPassWhileProtectionIsOn)
{
    // The flag file is there from the start, so the missing counters before protection comes on
    // are due to the state and not to the file.
    sgtest::WriteFile(m_host.ClientDir() + "/sp", "1");
    m_host.LoadDriverWithEvents({});
    StartIntoTheLoop();
    EXPECT_TRUE(sgtest::CountersOf("disable_sp").empty());
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    // Two counters show that the flag is reported again on a later pass and not just once when
    // protection comes on.
    EXPECT_TRUE(sgtest::WaitUntil([] { return sgtest::CountersOf("disable_sp").size() >= 2; }));
    EXPECT_TRUE(Guard().Stop());
    for (const MtCounterRecord& counter : sgtest::CountersOf("disable_sp")) {
        EXPECT_EQ(counter.value, 1);
    }
}

TEST_F(GuardLoopTest, OpenBudgetIsRenewedEveryPeriodOfPasses)
{
    // The budget is spent before the thread runs; only a renewal lets open events through.
    m_host.LoadDriverWithEvents(std::vector<event_type>(kOpenBudget, EVENT_OPEN));
    // Spends the budget on the test thread: each of the 30 fetches takes one open event and has it
    // reported.
    for (std::size_t i = 0; i < kOpenBudget; ++i) {
        ASSERT_TRUE(Guard().FectchEvent(true));
    }
    // Drops the 30 reports just made, so the final count holds only what a renewal let through.
    GetMsgTransmitInstance()->ClearSentMessages();
    // An event for every pass up to the renewal and beyond it, whenever protection comes on.
    m_host.PushEvents(std::vector<event_type>(kBudgetPeriod + 2 * kOpenBudget, EVENT_OPEN));

    StartIntoTheLoop();
    // Passes made before this line fetch nothing but already count towards the period, which is
    // why the events are enough wherever in the period protection comes on.
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    // The driver runs dry only after 43200 + 60 fetches, so the passes have gone beyond a full
    // period by then. Events over the budget are fetched as well, but not reported.
    EXPECT_TRUE(sgtest::WaitUntil([this] { return m_host.Driver().PendingEvents() == 0; }));
    EXPECT_TRUE(Guard().Stop());
    // Both waits are added up, since passes before protection came on wait the idle time and those
    // with an event the shorter one.
    EXPECT_GE(m_sleeps.CountOf(SleepCall::WAIT, kEventPassMs) +
                  m_sleeps.CountOf(SleepCall::WAIT, kIdlePassMs),
              kBudgetPeriod);
    // Exactly one budget: everything before the renewal was held back, and of the events after it
    // just 30 were reported.
    EXPECT_EQ(sgtest::SentMessages(kEventMessage).size(), kOpenBudget);
}

TEST_F(GuardLoopTest, HealthQueryJudgesNoHangBeforeTheOldBuildsAreGoneNorAtIndexZero)
{
    ASSERT_TRUE(Guard().Start());
    // Makes sure the thread is polling. No configuration is ever delivered in this test, so it
    // never enters the loop and its pass index does not move.
    ASSERT_TRUE(WaitForMore(kConfigPollMs, 1));
    for (const bool oldRemoved : {false, true}) {
        SCOPED_TRACE(oldRemoved ? "old builds gone, no pass yet" : "old builds not yet gone");
        // Set by hand, which separates the two reasons not to judge: first the unfinished removal,
        // then an index that is still zero.
        SetOldQuorvaneUninstallState(oldRemoved);
        for (int query = 0; query < 3; ++query) {
            const std::map<std::string, std::string> info = CMtIntf::QueryExceptionInfo();
            EXPECT_EQ(info.count("self_guard_thread_hang"), 0u);
            EXPECT_EQ(info.at("self_guard_state"), std::to_string(GetSelfGuardState()));
        }
    }
    EXPECT_TRUE(Guard().Stop());
}

TEST_F(GuardLoopTest, HealthQueryJudgesNoHangWhileTheLoopAdvances)
{
    StartIntoTheLoop();
    for (int query = 0; query < 3; ++query) {
        // At least one further wait lies between two queries, so each finds a thread that has
        // moved on.
        ASSERT_TRUE(WaitForMore(kIdlePassMs, 1));
        EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    }
    EXPECT_TRUE(Guard().Stop());
}

// The guard thread, stopped and started again, meets the monitor's queries.
using GuardLoopThreads = GuardLoopTest;

TEST_F(GuardLoopThreads, HealthQueryJudgesNoHangWhileARestartedThreadWaitsInItsStartUp)
{
    StartIntoTheLoop();
    ASSERT_TRUE(WaitForMore(kIdlePassMs, 2));
    // A query is made while the loop runs, so those after the restart follow one that saw an
    // advancing thread.
    EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    EXPECT_TRUE(Guard().Stop());

    // Held off by the server, the restarted thread rightly waits; its index stands still.
    DeliverClientConf("1");
    // The removal state is still set from the first run, so it alone cannot tell the monitor that
    // this thread is only starting up.
    ASSERT_TRUE(Guard().Start());
    ASSERT_TRUE(WaitForMore(kHoldOffMs, 2));
    for (int query = 0; query < 3; ++query) {
        EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    }
    // Back in the loop, a thread that passes no more is judged again.
    DeliverClientConf("0");
    ASSERT_TRUE(WaitForMore(kIdlePassMs, 2));
    EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    EXPECT_TRUE(Guard().Stop());
}

TEST_F(GuardLoopThreads, RestartWithProtectionOnMigratesNothingAgainAndKeepsTheState)
{
    m_host.LoadDriverWithEvents({});
    StartIntoTheLoop();
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    // With protection on and no events queued, the passes still wait the idle time.
    ASSERT_TRUE(WaitForMore(kIdlePassMs, 2));
    EXPECT_TRUE(Guard().Stop());

    ASSERT_TRUE(Guard().Start());
    ASSERT_TRUE(WaitForMore(kIdlePassMs, 2));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    // One removal line but two configuration lines over two runs: a restart goes through the
    // configuration wait again, while the finished removal is not repeated.
    EXPECT_EQ(LinesWith(m_host.Log(), kRemovedText), 1u);
    EXPECT_EQ(LinesWith(m_host.Log(), kConfigDoneText), 2u);
    EXPECT_TRUE(Guard().Stop());
}

// A process table that fails once, as no real one does: the error escapes a loop pass.
class FailingProcessUtil : public sgtest::FakeProcessUtil {
public:
    // Atomic because the test thread sets it and the guard thread uses it up.
    void FailNextList() { m_bFail.store(true); }
    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override
    {
        // Reads and clears the flag in one step, so exactly one listing throws and later ones get
        // the normal table.
        if (m_bFail.exchange(false)) {
            throw std::runtime_error("process table unreadable");
        }
        return FakeProcessUtil::GetProcessList(processes, withNames, includeKernelThreads);
    }

private:
    std::atomic<bool> m_bFail{false};
};

TEST_F(GuardLoopThreads, ThreadEndedByAnErrorIsReportedCountsAsHungAndTheNextStartRunsItAgain)
{
    FailingProcessUtil processes;
    // Installed before the thread starts, so the guard thread does not meet a change of process
    // table while it runs.
    zyn::test::SetProcessUtil(&processes);
    // The removal task's conflict check lists the processes, on the guard thread.
    m_host.LoadDriverWithEvents({});
    StartIntoTheLoop();
    // Armed only when the start-up is over, so the error strikes in the loop and no earlier
    // listing can use it up.
    processes.FailNextList();
    SelfGuardRtapMessageInfo removal = UnknownTask("removal");
    // Turns the harmless task into a removal, the kind whose conflict check lists the processes.
    removal.cmdType = "uninstall";
    m_pWorker->PushMessage(removal);
    const std::string ended = "self guard thread ended by an error: process table unreadable";
    // Nobody calls Stop here: the thread ends by itself when the error reaches its top level, and
    // the process goes on.
    EXPECT_TRUE(sgtest::WaitUntil([&] { return !Guard().IsThreadRunning(); }));
    EXPECT_TRUE(m_host.Log().Contains(ended, SG_LOG_ERROR));
    const std::vector<SentMsgRecord> errors = sgtest::SentMessages("T_MSG_QUORVANE_APPERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].payload.find(ended), std::string::npos);
    // A thread that ended this way is reported as hanging, so the monitor learns that nobody is
    // guarding.
    EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 1u);

    // A task queued meanwhile is run by the thread the next start brings up.
    m_pWorker->PushMessage(UnknownTask("after"));
    // The ended thread does not count as running, so this start brings up a new one, unlike a
    // start on a live thread.
    ASSERT_TRUE(Guard().Start());
    EXPECT_TRUE(sgtest::WaitUntil([this] { return m_pWorker->GetMessageCount() == 0; }));
    // An empty queue does not yet prove that an answer went out, so the answer is waited for
    // separately.
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return !sgtest::SentMessages("T_MSG_PLUGIN_RTAP_RSP_QUORVANE").empty(); }));
    const std::vector<SentMsgRecord> results =
        sgtest::SentMessages("T_MSG_PLUGIN_RTAP_RSP_QUORVANE");
    // The only answer is the one to the second task; the removal cut short by the error gave none
    // and is not run again.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].payload.find("after"), std::string::npos);
    EXPECT_EQ(LinesWith(m_host.Log(), kEnterText), 2u);
    EXPECT_TRUE(Guard().IsThreadRunning());
    EXPECT_EQ(CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang"), 0u);
    EXPECT_TRUE(Guard().Stop());
    // The failing table is a local object, so the fixture's is put back before it goes out of
    // scope, and only after the thread that used it has stopped.
    zyn::test::SetProcessUtil(&m_processes.Fake());
}

}  // namespace
