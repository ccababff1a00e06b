/*
 * Checks timers that call back on a shared timer thread: repeated firing, distinct ids, ownership,
 * and that killing or destroying waits for a running callback. A test starts a timer with a short
 * interval, waits on a call log or gate until the callback has been reached, then kills the timer
 * and looks for further calls. Two clients serve this: one logs its calls, the other blocks inside
 * the callback so that a kill or delete can be caught waiting.
 */
#include "TimerEvent.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Rendezvous.h"

namespace {

using hosttest::CallLog;
using hosttest::Gate;
using hosttest::kWaitLimit;

constexpr unsigned long kIntervalMs = 20;
constexpr unsigned long kMagic = 7;
constexpr std::size_t kRepeatedCalls = 3;
// Long enough for several intervals to pass, so a live timer would have fired again.
constexpr std::chrono::milliseconds kQuietPeriod{120};
constexpr std::chrono::milliseconds kStillBlocked{50};

class RecordingTimer final : public zyn::CTimerEvent {
public:
    // Kills here and not later, since the timer thread uses m_log in timeEvent and the members are
    // gone by the time the base destructor runs. Killing id 0 or an id already killed just returns
    // false.
    ~RecordingTimer() { killTimer(m_nTimerId); }

    void timeEvent(unsigned long timerId) override
    {
        m_log.Add(timerId);
        // A kill from inside the callback must not wait for that same callback to end, unlike a
        // kill from another thread.
        if (m_bKillInside) {
            killTimer(timerId);
        }
    }

    // Keeps the id for the destructor. timeEvent works with the id it is handed, because the first
    // call could come before this assignment is done.
    unsigned long Start() { return m_nTimerId = startTimer(kIntervalMs, kMagic); }

    unsigned long m_nTimerId = 0;
    bool m_bKillInside = false;
    CallLog<unsigned long> m_log;
};

// Blocks inside timeEvent on a gate that outlives the object.
class BlockingTimer final : public zyn::CTimerEvent {
public:
    explicit BlockingTimer(Gate& gate) : m_gate(gate) {}

    void timeEvent(unsigned long /*timerId*/) override
    {
        // Copied to a local so that leaving the gate needs no member of an object that may be
        // under destruction.
        Gate& gate = m_gate;
        gate.Pass();
    }

    Gate& m_gate;
};

TEST(TimerEventThreads, TimerFiresEveryIntervalOnTheTimerThread)
{
    RecordingTimer timer;
    const unsigned long timerId = timer.Start();
    ASSERT_NE(timerId, 0U);

    ASSERT_TRUE(timer.m_log.WaitForCount(kRepeatedCalls));

    EXPECT_TRUE(timer.killTimer(timerId));
    for (unsigned long firedId : timer.m_log.Values()) {
        EXPECT_EQ(firedId, timerId);
    }
    // A set drops repeated ids, so a size of one means that the logged calls shared a thread; the
    // next check shows that it was not the test's own.
    const std::set<std::thread::id> threads = [&] {
        const std::vector<std::thread::id> ids = timer.m_log.Threads();
        return std::set<std::thread::id>(ids.begin(), ids.end());
    }();
    EXPECT_EQ(threads.size(), 1U);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST(TimerEventThreads, TwoClientsShareOneTimerThreadAndGetDistinctIds)
{
    RecordingTimer first;
    RecordingTimer second;
    const unsigned long firstId = first.Start();
    const unsigned long secondId = second.Start();

    ASSERT_TRUE(first.m_log.WaitForCount(1));
    ASSERT_TRUE(second.m_log.WaitForCount(1));

    EXPECT_NE(firstId, secondId);
    EXPECT_EQ(first.m_log.Threads().front(), second.m_log.Threads().front());
}

TEST(TimerEventThreads, KilledTimerIsNotCalledAgain)
{
    RecordingTimer timer;
    const unsigned long timerId = timer.Start();
    ASSERT_TRUE(timer.m_log.WaitForCount(1));

    ASSERT_TRUE(timer.killTimer(timerId));
    // Taken after the kill has returned, so a callback that was running is already counted and a
    // higher count later would mean a new firing. The quiet period covers six intervals of 20 ms.
    const std::size_t callsAfterKill = timer.m_log.Count();
    std::this_thread::sleep_for(kQuietPeriod);

    EXPECT_EQ(timer.m_log.Count(), callsAfterKill);
}

TEST(TimerEventThreads, TimerKilledFromItsOwnTimeEventRunsOnce)
{
    RecordingTimer timer;
    // Set before the start, because the timer thread reads it without a lock.
    timer.m_bKillInside = true;
    ASSERT_NE(timer.Start(), 0U);
    ASSERT_TRUE(timer.m_log.WaitForCount(1));

    std::this_thread::sleep_for(kQuietPeriod);

    EXPECT_EQ(timer.m_log.Count(), 1U);
}

TEST(TimerEventThreads, KillTimerRefusesIdsTheClientDoesNotOwn)
{
    RecordingTimer owner;
    RecordingTimer stranger;
    const unsigned long ownerId = owner.Start();
    const unsigned long killedId = stranger.Start();
    ASSERT_TRUE(stranger.killTimer(killedId));
    struct Case {
        const char* what;
        unsigned long timerId;
    };
    const Case cases[] = {
        {"another client's timer", ownerId},
        {"a timer already killed", killedId},
        {"no timer", 0},
    };

    for (const Case& testCase : cases) {
        EXPECT_FALSE(stranger.killTimer(testCase.timerId)) << testCase.what;
    }
    // The owner's kill still succeeds, so the stranger's refused attempt did not remove the timer.
    EXPECT_TRUE(owner.killTimer(ownerId));
}

TEST(TimerEvent, ZeroIntervalIsRefused)
{
    RecordingTimer timer;

    // Zero is the id that stands for no timer; the other tests take it as a failed start.
    EXPECT_EQ(timer.startTimer(0, kMagic), 0U);
}

TEST(TimerEventThreads, KillWaitsForTheRunningTimeEvent)
{
    Gate gate;
    BlockingTimer timer(gate);
    const unsigned long timerId = timer.startTimer(kIntervalMs, kMagic);
    ASSERT_NE(timerId, 0U);
    ASSERT_TRUE(gate.WaitEntered());

    // Left() is evaluated after killTimer() has returned true, so the result is true when the kill
    // succeeded and the callback was past the gate by then.
    std::future<bool> killed =
        std::async(std::launch::async, [&] { return timer.killTimer(timerId) && gate.Left(); });

    // The timeout is the expected outcome: the kill must still be blocked while the gate is
    // closed.
    EXPECT_EQ(killed.wait_for(kStillBlocked), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(killed.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(killed.get());
}

// BlockingTimer has no destructor of its own, so the wait must come from the base class. The
// delete runs on another thread because this one has to open the gate.
TEST(TimerEventThreads, DestroyingTheClientWaitsForItsRunningTimeEvent)
{
    Gate gate;
    auto* timer = new BlockingTimer(gate);
    ASSERT_NE(timer->startTimer(kIntervalMs, kMagic), 0U);
    ASSERT_TRUE(gate.WaitEntered());

    std::future<bool> destroyed = std::async(std::launch::async, [&] {
        delete timer;
        return gate.Left();
    });

    EXPECT_EQ(destroyed.wait_for(kStillBlocked), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(destroyed.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(destroyed.get());
}

TEST(TimerEvent, MagicNumberIsAStableFunctionOfTheName)
{
    // Includes the empty name and two names that differ in the case of their last letter, so
    // ignoring case would make them collide.
    const std::vector<std::string> names = {"", "ClearLaunchCount", "ClearLaunchCounT", "a", "b"};
    std::set<unsigned long> numbers;

    for (const std::string& name : names) {
        // The second call gets a fresh copy, so the number has to depend on the characters and not
        // on where they are stored.
        EXPECT_EQ(zyn::CTimerEvent::StringToMagicNum(name),
                  zyn::CTimerEvent::StringToMagicNum(std::string(name)))
            << name;
        numbers.insert(zyn::CTimerEvent::StringToMagicNum(name));
    }

    // The set drops duplicates, so two names with the same number would leave it smaller than the
    // list.
    EXPECT_EQ(numbers.size(), names.size());
}

}  // namespace
