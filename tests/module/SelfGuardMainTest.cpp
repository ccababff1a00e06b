/*
 * Drives the guard main object by hand and checks what one fetch does with driver events, failures
 * of the back end and captured signals, and what a health query answers. The fixture supplies
 * host, worker and guard; events are queued in the test driver, and results are read back from the
 * sent messages and counters. LiveSender forks a process that signals this one and stays alive
 * while the report is built. Tests that install the signal filter run in a child process, because
 * its effect cannot be undone. The guard's thread runs only in the last test, which has to stop it
 * again.
 */
#include "guard/SelfGuardMain.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "DriverContract.h"
#include "HostScene.h"
#include "HostTestControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/ChildProcess.h"
#include "events/KillSignalCapture.h"
#include "events/ReportCheck.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using zyn::test::SleepCall;

constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";
constexpr char kErrorMessage[] = "T_MSG_QUORVANE_APPERROR";
constexpr char kHandleErrorCounter[] = "handle_driver_event_error";
constexpr char kGetErrorCounter[] = "get_driver_event_error";
// The budget covers a stretch between two calls of ResetMaxHandleEventMap: of 31 open events, 30
// are reported and one is dropped.
constexpr std::size_t kOpenBudget = 30;
constexpr std::size_t kErrorEventQuota = 10;

// The first test names the same types as strings. A type added only here would raise its number of
// fetches, but its reports would not be checked.
constexpr event_type kUnbudgetedTypes[] = {
    EVENT_KILL,   EVENT_PTRACE, EVENT_TRUNCATE, EVENT_RENAME,
    EVENT_UNLINK, EVENT_LINK,   EVENT_CHMOD,    EVENT_CHATTR,
};

std::vector<event_type> Repeated(event_type type, std::size_t count)
{
    return std::vector<event_type>(count, type);
}

// The "type" of every event report sent so far, in order.
std::vector<std::string> ReportedTypes()
{
    std::vector<std::string> types;
    for (const SentMsgRecord& record : sgtest::SentMessages(kEventMessage)) {
        // A payload without a type adds an empty string, so the result keeps one entry for each
        // message.
        types.push_back(sgtest::ParseJson(record.payload)["type"].asString());
    }
    return types;
}

std::size_t CountOf(const std::vector<std::string>& texts, const std::string& text)
{
    std::size_t count = 0;
    for (const std::string& each : texts) {
        count += each == text ? 1u : 0u;
    }
    return count;
}

// The host, the worker and the guard main object, whose thread is not started.
class GuardMainTest : public testing::Test {
protected:
    GuardMainTest()
        : m_pWorker(CSingleton<CSelfGuardWorker>::NewInstance()),
          m_pGuard(CSingleton<CSelfGuardMain>::NewInstance())
    {
    }

    ~GuardMainTest() override
    {
        // Released in the reverse order of creation, the guard before the worker.
        CSingleton<CSelfGuardMain>::RemoveInstance();
        CSingleton<CSelfGuardWorker>::RemoveInstance();
    }

    CSelfGuardMain& Guard() { return *m_pGuard; }

    // Declared first, so the host exists before either singleton is created and is destroyed after
    // both are released.
    sgtest::HostScene m_host;
    CSelfGuardWorker* m_pWorker;
    CSelfGuardMain* m_pGuard;
};

// Queues 31 events of each of 9 types, 279 in all. A fetch returns true for a dropped event as
// well, since true means that an event was taken from the queue, not that it was reported.
TEST_F(GuardMainTest, OpenEventsPastTheBudgetAreFetchedAndDroppedOthersNever)
{
    const std::size_t perType = kOpenBudget + 1;
    m_host.LoadDriverWithEvents(Repeated(EVENT_OPEN, perType));
    for (const event_type type : kUnbudgetedTypes) {
        m_host.PushEvents(Repeated(type, perType));
    }
    const std::size_t total = perType * (1 + std::size(kUnbudgetedTypes));
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_TRUE(Guard().FectchEvent(true)) << "fetch " << i;
    }
    // The 280th fetch finds nothing, which shows that the dropped open event really left the
    // queue.
    EXPECT_FALSE(Guard().FectchEvent(true));

    const std::vector<std::string> types = ReportedTypes();
    EXPECT_EQ(CountOf(types, "open"), kOpenBudget);
    for (const char* other :
         {"kill", "ptrace", "truncate", "rename", "unlink", "link", "chmod", "chattr"}) {
        EXPECT_EQ(CountOf(types, other), perType) << other;
    }
    // Dropping over budget is normal work and must not be counted as an error.
    EXPECT_TRUE(CMtIntf::Counters().empty());

    // A renewed budget admits thirty more, and only thirty.
    Guard().ResetMaxHandleEventMap();
    m_host.PushEvents(Repeated(EVENT_OPEN, perType));
    for (std::size_t i = 0; i < perType; ++i) {
        EXPECT_TRUE(Guard().FectchEvent(true));
    }
    EXPECT_EQ(CountOf(ReportedTypes(), "open"), 2 * kOpenBudget);
}

// Asking is spending: each call for an open event takes one from the budget, so the 31st is
// refused. Type 99 has no budget and passes even while the one for open events is used up.
TEST_F(GuardMainTest, BudgetIsTakenOnlyByTheTypesItNames)
{
    kernel_event_ex open = sgtest::EventOfType(EVENT_OPEN);
    kernel_event_ex unknown = sgtest::EventOfType(static_cast<event_type>(99));
    for (std::size_t i = 0; i < kOpenBudget; ++i) {
        EXPECT_TRUE(Guard().IsHandleEvent(open));
    }
    EXPECT_FALSE(Guard().IsHandleEvent(open));
    EXPECT_TRUE(Guard().IsHandleEvent(unknown));
    Guard().ResetMaxHandleEventMap();
    EXPECT_TRUE(Guard().IsHandleEvent(open));
}

// False is also the answer when the back end fails, as the next test shows. What tells the two
// apart is that an empty queue leaves no message, counter or log line.
TEST_F(GuardMainTest, NoPendingEventLeavesNoTrace)
{
    m_host.LoadDriverWithEvents({});
    EXPECT_FALSE(Guard().FectchEvent(true));
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    EXPECT_TRUE(CMtIntf::Counters().empty());
    EXPECT_TRUE(m_host.Log().Records().empty());
}

TEST_F(GuardMainTest, BackEndErrorsAreAlwaysCountedAndSentOnlyTenTimesAProcess)
{
    m_host.LoadDriverWithEvents({});
    m_host.Driver().FailCommand(quorvane::CMD_EVENT_GET, EIO);
    // Twelve failures give twelve counters but only ten messages, so the counter still shows the
    // failures that the quota keeps from the server.
    const std::size_t attempts = kErrorEventQuota + 2;
    for (std::size_t i = 0; i < attempts; ++i) {
        EXPECT_FALSE(Guard().FectchEvent(true));
    }
    const std::vector<MtCounterRecord> counters = sgtest::CountersOf(kGetErrorCounter);
    ASSERT_EQ(counters.size(), attempts);
    for (const MtCounterRecord& counter : counters) {
        // The value is the error number of the failed command, the same one the message text
        // carries.
        EXPECT_EQ(counter.value, EIO);
        EXPECT_FALSE(counter.flag1);
        EXPECT_TRUE(counter.flag2);
    }
    const std::vector<SentMsgRecord> errors = sgtest::SentMessages(kErrorMessage);
    ASSERT_EQ(errors.size(), kErrorEventQuota);
    EXPECT_EQ(sgtest::ParseJson(errors.front().payload)["info"].asString(),
              "get driver event fail, last error code is " + std::to_string(EIO));
    EXPECT_TRUE(sgtest::SentMessages(kEventMessage).empty());
}

// True is returned although the send failed, because the event had been taken. The second fetch
// finds the queue empty, so a refused report is lost except for its counter, whose value is the
// event type and not an error number.
TEST_F(GuardMainTest, RefusedReportIsCountedWithTheEventTypeAndNotRetried)
{
    m_host.LoadDriverWithEvents({EVENT_UNLINK});
    GetMsgTransmitInstance()->SetSendResult(false);
    EXPECT_TRUE(Guard().FectchEvent(true));
    const std::vector<MtCounterRecord> counters = sgtest::CountersOf(kHandleErrorCounter);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].value, EVENT_UNLINK);
    EXPECT_FALSE(Guard().FectchEvent(true));
}

// Sends with kill, or forges the information with `code` (the sender naming itself).
int SendAs(pid_t target, int sig, int code)
{
    // The kernel does not let a process queue a signal to another one with SI_USER, so that code
    // has to come from a real kill.
    if (code == SI_USER) {
        return kill(target, sig);
    }
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = code;
    // With rt_sigqueueinfo the caller fills in the sender itself, so a true pid must be put here
    // for the srcPid checks to hold.
    info.si_pid = getpid();
    info.si_uid = getuid();
    return static_cast<int>(syscall(SYS_rt_sigqueueinfo, target, sig, &info));
}

// A process of its own that sends a signal to this one and stays until released, so that its
// executable can still be read when the report is built.
class LiveSender {
public:
    // Returns only after the signal has been sent and handled, so a test may look for the capture
    // at once.
    explicit LiveSender(int sig, int code = SI_USER)
    {
        int sent[2];
        int release[2];
        EXPECT_EQ(pipe2(sent, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        // Read before the fork; in the child getpid would name the child.
        const pid_t target = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // Only the parent's end may keep the release open.
            close(release[1]);
            // The byte is 1 only if the send worked, and the parent checks it, so a refused signal
            // fails the test here and not later as a missing report.
            char byte = SendAs(target, sig, code) == 0 ? 1 : 0;
            static_cast<void>(write(sent[1], &byte, 1));
            // Blocks until the parent closes its end of the pipe, which keeps the process and its
            // executable path readable.
            static_cast<void>(read(release[0], &byte, 1));
            // Leaves without running the exit handlers and destructors inherited from the test
            // process.
            _exit(0);
        }
        // With its own copy of the write end closed, the parent reads end of file if the child
        // dies early, where it would otherwise wait for ever.
        close(sent[1]);
        close(release[0]);
        char byte = 0;
        // The signal is pending once the sender says so, and is handled before the read
        // returns; the hook does not restart it.
        ssize_t got = 0;
        do {
            got = read(sent[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(byte, 1);
        close(sent[0]);
        m_releaseFd = release[1];
    }

    ~LiveSender()
    {
        // The close is what lets the child end, so it must come before the wait.
        close(m_releaseFd);
        EXPECT_EQ(sgtest::WaitForChildEnd(m_pid), sgtest::kChildPassed);
    }

    // A copy would close the same descriptor and wait for the same child twice.
    LiveSender(const LiveSender&) = delete;
    LiveSender& operator=(const LiveSender&) = delete;

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
    int m_releaseFd;
};

TEST_F(GuardMainTest, KillFromAnotherProcessIsReportedAsAKillOfTheAgentOnEveryFetch)
{
    // The filter changes the process's signal dispositions for good.
    sgtest::ExpectPassesInChild([this] {
        // Must come before the sender is created: by default SIGINT would end the process.
        FilterSigHandler();
        const LiveSender sender(SIGINT);
        // No back-end event is pending: the capture is reported all the same.
        EXPECT_FALSE(Guard().FectchEvent(true));
        const std::vector<SentMsgRecord> reports = sgtest::SentMessages(kEventMessage);
        ASSERT_EQ(reports.size(), 1u);
        const Json::Value report = sgtest::ParseJson(reports[0].payload);
        EXPECT_EQ(report["type"].asString(), "kill");
        EXPECT_EQ(report["kernelMode"].asString(), "ebpf");
        EXPECT_EQ(report["sig"].asInt(), SIGINT);
        EXPECT_EQ(report["srcPid"].asInt(), sender.Pid());
        EXPECT_EQ(report["srcParentPid"].asInt(), getpid());
        EXPECT_FALSE(report["srcProcessPath"].asString().empty());
        EXPECT_EQ(report["dstProcessPid"].asInt(), getpid());
        EXPECT_NE(report["dstProcessPath"].asString().find("Braxell"), std::string::npos);

        // Taken once; a refused report is counted as a kill.
        Guard().FectchAndReportKillByUserSignal();
        // The fetch above already took the capture, so this call has nothing to report and the
        // number stays at one.
        EXPECT_EQ(sgtest::SentMessages(kEventMessage).size(), 1u);
        GetMsgTransmitInstance()->SetSendResult(false);
        // This child inherits the first sender's release descriptor, so the first child sees end
        // of file only after this one is gone. Locals are destroyed in reverse order, which ends
        // the second sender first; the other way round the wait would hang.
        const LiveSender second(SIGHUP);
        Guard().FectchAndReportKillByUserSignal();
        const std::vector<MtCounterRecord> counters = sgtest::CountersOf(kHandleErrorCounter);
        ASSERT_EQ(counters.size(), 1u);
        EXPECT_EQ(counters[0].value, EVENT_KILL);
    });
}

// A code the sender chose does not let a signal through: it is reported as a kill, with the
// sender the information names.
TEST_F(GuardMainTest, SignalWithAForgedCodeIsReportedAsAKill)
{
    // Each code gets a child of its own, so every run installs the filter in a fresh process.
    for (const int code : {SI_TIMER, SI_ASYNCIO, SI_QUEUE}) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        sgtest::ExpectPassesInChild([this, code] {
            FilterSigHandler();
            const LiveSender sender(SIGINT, code);
            Guard().FectchAndReportKillByUserSignal();
            const std::vector<SentMsgRecord> reports = sgtest::SentMessages(kEventMessage);
            ASSERT_EQ(reports.size(), 1u);
            const Json::Value report = sgtest::ParseJson(reports[0].payload);
            EXPECT_EQ(report["type"].asString(), "kill");
            EXPECT_EQ(report["sig"].asInt(), SIGINT);
            EXPECT_EQ(report["srcPid"].asInt(), sender.Pid());
            EXPECT_EQ(report["dstProcessPid"].asInt(), getpid());
        });
    }
}

// No loop is running, so its position cannot advance between the two queries. That must not be
// taken for a hang: the answer holds the state alone, whatever the flag for the old builds says.
TEST_F(GuardMainTest, HealthQueryOfAStoppedThreadGivesTheStateOnly)
{
    for (const bool oldRemoved : {false, true}) {
        SetOldQuorvaneUninstallState(oldRemoved);
        for (const SELF_GUARD_STATE state : {SELF_GUARD_STATE_INIT, SELF_GUARD_STATE_OFF}) {
            SetSelfGuardState(state);
            for (int query = 0; query < 2; ++query) {
                std::map<std::string, std::string> info;
                EXPECT_TRUE(Guard().GetExceptionInfo(info));
                EXPECT_EQ(info, (std::map<std::string, std::string>{
                                    {"self_guard_state", std::to_string(state)}}));
            }
        }
    }
}

// The file sp holding "1" makes the query add disable_sp. Keys already in the map keep their
// value, and only the cleared map receives the new one.
TEST_F(GuardMainTest, HealthQueryNeverOverwritesWhatTheMonitorHolds)
{
    sgtest::WriteFile(m_host.ClientDir() + "/sp", "1");
    SetOldQuorvaneUninstallState(true);
    std::map<std::string, std::string> info{{"self_guard_state", "kept"}, {"disable_sp", "kept"}};
    EXPECT_TRUE(Guard().GetExceptionInfo(info));
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"self_guard_state", "kept"},
                                                        {"disable_sp", "kept"}}));
    info.clear();
    EXPECT_TRUE(Guard().GetExceptionInfo(info));
    EXPECT_EQ(info["disable_sp"], "1");
}

TEST_F(GuardMainTest, HealthQueryReportsALoopThatStoppedAdvancingOnceTheOldBuildsAreGone)
{
    // Real sleeps: the loop rests two seconds a pass, so queries in a row meet one pass.
    CClientConfMsgForSelfGuardHandler().handler(R"({"client_conf": {}})");
    ASSERT_TRUE(Guard().Start());
    ASSERT_TRUE(sgtest::WaitUntil([] { return OldQuorvaneIsUninstall(); }));
    // Each try is a query of its own, and two that meet the loop in the same pass make it look
    // stuck.
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return CMtIntf::QueryExceptionInfo().count("self_guard_thread_hang") == 1; }));
    bool indexLogged = false;
    for (const zyn::LogRecord& record : m_host.Log().Records()) {
        const std::string prefix = "self guard thread hang, index is ";
        // The text must begin with the prefix; the rest is read as a number, so a line without an
        // index fails the test.
        if (record.file == "SelfGuardMain" && record.text.rfind(prefix, 0) == 0) {
            indexLogged = true;
            EXPECT_EQ(record.level, SG_LOG_ERROR);
            EXPECT_GE(std::stoll(record.text.substr(prefix.size())), 1);
        }
    }
    EXPECT_TRUE(indexLogged);
    // The thread has to end before the fixture releases the guard and the worker.
    EXPECT_TRUE(Guard().Stop());
}

}  // namespace
