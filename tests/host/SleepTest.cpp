/*
 * Checks that a sleep recorder makes the host's sleeps return at once while logging them, and that
 * it affects only the threads it is meant for. The first tests sleep on the thread that made the
 * recorder; later ones hand a closure to a thread base, a timer, a message channel and a local
 * hub, each wrapped in a function of the same signature. Work handed over by a recorded thread is
 * recorded, while work from another thread really waits, which a steady clock measures. A recorder
 * works for the length of its scope, so the blocks around it decide which sleeps it takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "Ipc.h"
#include "MsgTransmit.h"
#include "Rendezvous.h"
#include "SleepUtil.h"
#include "ThreadUtil.h"
#include "TimerEvent.h"
#include "ToolUtil.h"

namespace {

using zyn::test::CSleepRecorder;
using zyn::test::SleepCall;
using Clock = std::chrono::steady_clock;
using Work = std::function<void()>;

// Far more than the recorded calls may take, far less than what they ask for.
constexpr std::chrono::milliseconds kInstantLimit{500};
constexpr unsigned int kRealSleepMs = 20;
// Really sleeping this long would exceed kInstantLimit 120 times over, so a sleep that was not cut
// short cannot pass unnoticed.
constexpr unsigned int kRecordedSeconds = 60;
constexpr unsigned int kIdleLimitMs = 5000;
constexpr unsigned long kTimerIntervalMs = 1;
constexpr unsigned long kTimerMagic = 0;
constexpr char kMessageName[] = "T_MSG_CHECK";

// The steady clock is not moved by changes to the system time, so the differences can be compared
// with sleep lengths.
Clock::duration TimeOf(const Work& work)
{
    const Clock::time_point start = Clock::now();
    work();
    return Clock::now() - start;
}

// Measures on the thread that sleeps and writes through the reference, so the caller may read the
// result only after that thread or its work has finished.
void SleepForReal(Clock::duration& slept)
{
    slept = TimeOf([] { zyn::CToolUtil::msleep(kRealSleepMs); });
}

struct SleepStep {
    std::function<void()> call;
    SleepCall::Kind kind;
    unsigned long amount;
};

// The repeated msleep(1000) is there to be counted twice, and the mix of kinds makes a wrong order
// visible.
const std::vector<SleepStep>& Steps()
{
    static const std::vector<SleepStep> steps = {
        {[] { zyn::CToolUtil::sleep(60); }, SleepCall::SECONDS, 60},
        {[] { zyn::CToolUtil::msleep(1000); }, SleepCall::MILLISECONDS, 1000},
        {[] { zyn::CSleepUtil::SleepForLoop(); }, SleepCall::LOOP, 1},
        {[] { zyn::CToolUtil::sleep(3); }, SleepCall::SECONDS, 3},
        {[] { zyn::CToolUtil::msleep(1000); }, SleepCall::MILLISECONDS, 1000},
    };
    return steps;
}

// Runs the work once on a thread of the host's thread base and waits for it.
class WorkThread final : public zyn::CThreadUtil {
public:
    explicit WorkThread(Work work) : m_work(std::move(work)) {}
    // Waits while m_work still exists, since run uses it on the other thread.
    ~WorkThread() override { waitForThreadFinish(); }

    void run() override { m_work(); }

private:
    Work m_work;
};

// Runs the work on the host's timer thread at the first expiry only.
class WorkTimer final : public zyn::CTimerEvent {
public:
    explicit WorkTimer(Work work) : m_work(std::move(work)) {}
    // Waits for a running timeEvent before the members go.
    ~WorkTimer() { killTimer(m_nTimerId); }

    void timeEvent(unsigned long timerId) override
    {
        // exchange returns the previous value, so the first expiry sees false and does the work;
        // later ones see true and do nothing, even if they come while the work is running.
        if (!m_bRan.exchange(true)) {
            m_work();
            // Logged after the work, so a caller that sees one entry knows the work is complete.
            m_log.Add(timerId);
        }
    }

    unsigned long m_nTimerId = 0;
    hosttest::CallLog<unsigned long> m_log;

private:
    Work m_work;
    std::atomic<bool> m_bRan{false};
};

class WorkHandler final : public IProtocolHandler {
public:
    explicit WorkHandler(Work work) : m_work(std::move(work)) {}
    void handler(const std::string& /*message*/) override { m_work(); }

private:
    Work m_work;
};

class WorkClient final : public CIpcClientPriIntf {
public:
    explicit WorkClient(Work work) : m_work(std::move(work)) {}
    void IpcRecvMsg(const IpcMsgInfo& /*message*/) override { m_work(); }

private:
    Work m_work;
};

bool RunOnThreadUtil(const Work& work)
{
    WorkThread thread(work);
    // A start result other than 1 counts as failure, and then there is nothing to wait for.
    return thread.startThread() == 1 && thread.waitForThreadFinish();
}

bool RunOnTimer(const Work& work)
{
    WorkTimer timer(work);
    // The timer may expire before the id is stored here; that does no harm because timeEvent uses
    // its argument and not the member.
    timer.m_nTimerId = timer.startTimer(kTimerIntervalMs, kTimerMagic);
    return timer.m_nTimerId != 0 && timer.m_log.WaitForCount(1);
}

bool RunOnChannel(const Work& work)
{
    CMsgTransmit channel;
    WorkHandler handler(work);
    if (!channel.AddProtocolHandler(kMessageName, &handler)) {
        return false;
    }
    channel.Deliver(kMessageName, "{}");
    const bool delivered = channel.WaitIdle(kIdleLimitMs);
    // The handler is declared after the channel and so is destroyed first; removing it keeps the
    // channel from holding a pointer to a dead object.
    channel.RemoveProtocolHandler(kMessageName, &handler);
    return delivered;
}

bool RunOnHub(const Work& work)
{
    // The hub is created for this run and removed at the end, so no subscription carries over to
    // the next one.
    CIpc* hub = CSingleton<CIpc>::NewInstance();
    WorkClient client(work);
    const bool subscribed = hub->RegVirtualClient(&client) &&
                            hub->RegClientMsg(&client, {kMessageName}, {}, true, false);
    hub->Publish(IpcMsgInfo{kMessageName, "{}", "agent"});
    // A failed registration yields false without waiting, but the clean-up below still runs.
    const bool delivered = subscribed && hub->WaitIdle(kIdleLimitMs);
    // The client is a local object, so it has to leave the hub before this function returns, and
    // before the hub itself is removed.
    hub->UnRegVirtualClient(&client);
    CSingleton<CIpc>::RemoveInstance();
    return delivered;
}

// The host services that run work on a thread of their own on behalf of the caller.
struct HandOver {
    const char* name;
    bool (*run)(const Work& work);
};

// One table lets the same check run over all the services; the name goes into the trace to show
// which one failed.
const HandOver kHandOvers[] = {
    {"thread base", RunOnThreadUtil},
    {"timer", RunOnTimer},
    {"message channel", RunOnChannel},
    {"local hub", RunOnHub},
};

TEST(SleepRecorder, SleepsReturnAtOnceAndAreRecordedInOrder)
{
    CSleepRecorder recorder;

    const Clock::duration took = TimeOf([] {
        for (const SleepStep& step : Steps()) {
            step.call();
        }
    });

    EXPECT_LT(took, kInstantLimit);
    const std::vector<SleepCall> calls = recorder.Calls();
    // The sizes must match before the loop, which indexes both lists by the same position.
    ASSERT_EQ(calls.size(), Steps().size());
    for (std::size_t index = 0; index < calls.size(); ++index) {
        EXPECT_EQ(calls[index].kind, Steps()[index].kind) << index;
        EXPECT_EQ(calls[index].amount, Steps()[index].amount) << index;
    }
    EXPECT_EQ(recorder.CallCount(), Steps().size());
    // 60000 + 1000 + 3000 + 1000 = 65000: the loop sleep is recorded as a call but adds nothing to
    // the total.
    EXPECT_EQ(recorder.TotalMilliseconds(), 65000U);
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, 1000), 2U);
    // A count needs both kind and amount to match, so the two sleeps of 1000 milliseconds do not
    // show up as 1000 seconds.
    EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, 1000), 0U);
    EXPECT_EQ(recorder.CountOf(SleepCall::LOOP, 1), 1U);
}

TEST(SleepRecorder, SpinningLoopKeepsTheFirstCallsInOrderAndCountsEveryOne)
{
    // Three times the number of calls kept, so the list is sure to fill up while the counters go
    // on.
    constexpr std::size_t kSpins = 3 * zyn::test::kMaxKeptSleepCalls;
    CSleepRecorder recorder;

    zyn::CToolUtil::sleep(2);
    for (std::size_t spin = 0; spin < kSpins; ++spin) {
        zyn::CToolUtil::msleep(5);
    }

    const std::vector<SleepCall> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), zyn::test::kMaxKeptSleepCalls);
    EXPECT_EQ(calls.front().kind, SleepCall::SECONDS);
    EXPECT_EQ(calls.back().kind, SleepCall::MILLISECONDS);
    // The extra one is the sleep(2) made before the loop; it adds 2000 milliseconds to the total
    // below.
    EXPECT_EQ(recorder.CallCount(), kSpins + 1);
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, 5), kSpins);
    EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, 2), 1U);
    EXPECT_EQ(recorder.TotalMilliseconds(), 2000U + 5U * kSpins);
}

TEST(SleepRecorder, LoopWithChangingAmountsCountsTheFirstOnesAndEveryTotal)
{
    // Each amount occurs once, so the last 100 go beyond the number of different amounts that are
    // counted separately.
    constexpr unsigned int kAmounts = zyn::test::kMaxCountedSleepAmounts + 100;
    CSleepRecorder recorder;
    unsigned long long total = 0;

    for (unsigned int amount = 1; amount <= kAmounts; ++amount) {
        zyn::CToolUtil::msleep(amount);
        total += amount;
    }

    EXPECT_EQ(recorder.CallCount(), kAmounts);
    EXPECT_EQ(recorder.TotalMilliseconds(), total);
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, 1), 1U);
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, zyn::test::kMaxCountedSleepAmounts), 1U);
    // An amount first met when the table is full reads as 0, although its call and its
    // milliseconds are in the totals above.
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, kAmounts), 0U);
}

TEST(SleepRecorder, NestedRecordersEachTakeTheCallsOfTheirLifetime)
{
    CSleepRecorder outer;
    zyn::CToolUtil::sleep(1);
    {
        CSleepRecorder inner;
        zyn::CToolUtil::sleep(2);
        EXPECT_EQ(inner.CallCount(), 1U);
        EXPECT_EQ(inner.CountOf(SleepCall::SECONDS, 2), 1U);
    }
    zyn::CToolUtil::sleep(3);

    // The outer recorder also takes the call made while the inner one lived: 1 + 2 + 3 seconds
    // make 6000 milliseconds.
    EXPECT_EQ(outer.CallCount(), 3U);
    EXPECT_EQ(outer.TotalMilliseconds(), 6000U);
}

// What happens while the caller sleeps runs on the sleeping thread, each call recorded before
// its action runs, and only for the recorder that set it.
TEST(SleepRecorder, WhileAsleepActionRunsForEachCallBeforeItReturns)
{
    CSleepRecorder outer;
    CSleepRecorder recorder;
    std::vector<std::string> seen;
    const std::thread::id sleeper = std::this_thread::get_id();
    // The action asks the recorder for its count, so the recorder must be usable from inside its
    // own callback.
    recorder.SetWhileAsleep([&](const SleepCall& call) {
        EXPECT_EQ(std::this_thread::get_id(), sleeper);
        seen.push_back(std::to_string(call.kind) + ":" + std::to_string(call.amount) + " after " +
                       std::to_string(recorder.CallCount()));
    });

    zyn::CToolUtil::msleep(1000);
    zyn::CToolUtil::sleep(3);
    // Removing the action does not end the recording: the next sleep is missing from seen but
    // counts as the third call.
    recorder.SetWhileAsleep(nullptr);
    zyn::CToolUtil::msleep(5);

    // "after 1" for the first sleep shows that the count already includes the call whose action is
    // running.
    const std::vector<std::string> expected = {
        std::to_string(SleepCall::MILLISECONDS) + ":1000 after 1",
        std::to_string(SleepCall::SECONDS) + ":3 after 2"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(recorder.CallCount(), 3U);
    EXPECT_EQ(outer.CallCount(), 3U);
}

TEST(SleepRecorder, ClearForgetsAndDestructionStopsRecording)
{
    {
        CSleepRecorder recorder;
        zyn::CToolUtil::sleep(1);
        recorder.Clear();
        EXPECT_TRUE(recorder.Calls().empty());
        EXPECT_EQ(recorder.CallCount(), 0U);
        EXPECT_EQ(recorder.TotalMilliseconds(), 0U);
        EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, 1), 0U);
    }

    // With the recorder gone nobody takes the call, which the false result tells.
    EXPECT_FALSE(zyn::test::RecordSleepIfRecording(SleepCall::SECONDS, 1));
}

TEST(SleepRecorderThreads, SleepsOfThreadsTheTestDidNotMeanAreNeitherRecordedNorCut)
{
    CSleepRecorder recorder;
    Clock::duration slept{};

    // The join also makes the measured time readable here without a lock.
    std::thread([&] { SleepForReal(slept); }).join();

    EXPECT_GE(slept, std::chrono::milliseconds(kRealSleepMs));
    EXPECT_EQ(recorder.CallCount(), 0U);
}

TEST(SleepRecorderThreads, ThreadThatAddsItselfIsRecorded)
{
    CSleepRecorder recorder;

    const Clock::duration took = TimeOf([&] {
        std::thread([&] {
            // A plain std::thread is not recorded by itself, so it has to sign up before its first
            // sleep.
            recorder.RecordThisThread();
            zyn::CToolUtil::sleep(kRecordedSeconds);
        }).join();
    });

    EXPECT_LT(took, kInstantLimit);
    EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, kRecordedSeconds), 1U);
}

TEST(SleepRecorderThreads, WorkHandedToTheHostByARecordedThreadIsRecorded)
{
    for (const HandOver& handOver : kHandOvers) {
        SCOPED_TRACE(handOver.name);
        // A new recorder for each service keeps the expected count at 1 per round.
        CSleepRecorder recorder;
        bool ran = false;

        const Clock::duration took =
            TimeOf([&] { ran = handOver.run([] { zyn::CToolUtil::sleep(kRecordedSeconds); }); });

        // Checked before the time, because work that never ran would also look instant.
        ASSERT_TRUE(ran);
        EXPECT_LT(took, kInstantLimit);
        EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, kRecordedSeconds), 1U);
    }
}

TEST(SleepRecorderThreads, WorkHandedToTheHostByAnotherThreadSleepsForReal)
{
    for (const HandOver& handOver : kHandOvers) {
        SCOPED_TRACE(handOver.name);
        CSleepRecorder recorder;
        Clock::duration slept{};
        bool ran = false;

        // The hand-over itself is made from an unrecorded thread, so the service must not treat
        // the work as recorded just because a recorder exists.
        std::thread([&] { ran = handOver.run([&] { SleepForReal(slept); }); }).join();

        ASSERT_TRUE(ran);
        EXPECT_GE(slept, std::chrono::milliseconds(kRealSleepMs));
        EXPECT_EQ(recorder.CallCount(), 0U);
    }
}

TEST(SleepRecorderThreads, ThreadOutlivingItsRecorderSleepsForReal)
{
    // The gate and the result are declared before the thread, whose destructor waits for run, so
    // both outlive their use there. If an assertion fails before Open, the bounded wait in Pass
    // still lets the thread finish.
    hosttest::Gate gate;
    Clock::duration slept{};
    WorkThread thread([&] {
        gate.Pass();
        SleepForReal(slept);
    });
    {
        CSleepRecorder recorder;
        ASSERT_EQ(thread.startThread(), 1);
        // Makes sure the thread has started and is held at the gate while the recorder is alive;
        // the block then destroys the recorder before the thread gets to sleep.
        ASSERT_TRUE(gate.WaitEntered());
    }

    gate.Open();
    ASSERT_TRUE(thread.waitForThreadFinish());

    EXPECT_GE(slept, std::chrono::milliseconds(kRealSleepMs));
}

TEST(Sleeps, WithoutRecorderTheyReallyWait)
{
    const std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> cases = {
        {[] { zyn::CToolUtil::msleep(kRealSleepMs); }, std::chrono::milliseconds(kRealSleepMs)},
        {[] { zyn::CSleepUtil::SleepForLoop(); }, std::chrono::milliseconds(1)},
    };

    // Only a lower bound is checked, since a busy machine may stretch a sleep by an unknown
    // amount.
    for (const auto& [call, atLeast] : cases) {
        EXPECT_GE(TimeOf(call), atLeast);
    }
}

}  // namespace
