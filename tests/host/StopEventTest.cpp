/*
 * Checks a stop flag that ends timed waits early: a wait that runs its full time yields true, a
 * stopped one false. The timing tests read a steady clock before the wait and hold the elapsed
 * time against a limit far below the minute or half day asked for, so a wait that ignored the stop
 * would show. One test records waits instead of sleeping, one stops from a second thread, and the
 * others follow the per-thread binding and the callbacks run on a request.
 */
#include "StopEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "HostTestControl.h"
#include "Rendezvous.h"

namespace {

using zyn::test::SleepCall;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kHalfDayMs = 43200u * 1000u;
constexpr unsigned int kMinuteMs = 60u * 1000u;
constexpr unsigned int kShortWaitMs = 20;
// Far less than any of the long waits asked for.
constexpr std::chrono::milliseconds kPromptLimit{2000};

TEST(StopEvent, WaitWithoutAStopRunsItsFullTime)
{
    zyn::CStopEvent stop;
    const Clock::time_point start = Clock::now();

    EXPECT_TRUE(stop.WaitFor(kShortWaitMs));

    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kShortWaitMs));
    EXPECT_FALSE(stop.IsStopRequested());
}

TEST(StopEvent, StopMadeBeforeTheWaitEndsItAtOnceUntilReset)
{
    zyn::CStopEvent stop;
    stop.RequestStop();
    ASSERT_TRUE(stop.IsStopRequested());
    const Clock::time_point start = Clock::now();

    EXPECT_FALSE(stop.WaitFor(kHalfDayMs));

    EXPECT_LT(Clock::now() - start, kPromptLimit);
    stop.Reset();
    EXPECT_FALSE(stop.IsStopRequested());
    // A short wait must run out again after the reset, which shows that waiting works again and
    // not just that the getter changed.
    EXPECT_TRUE(stop.WaitFor(1));
}

TEST(StopEvent, RecordedWaitsReturnAtOnceWithTheStopState)
{
    // Must exist before the waits: with a recorder in place, the half-day wait returns true at
    // once and its length is noted.
    zyn::test::CSleepRecorder recorder;
    zyn::CStopEvent stop;
    const Clock::time_point start = Clock::now();

    EXPECT_TRUE(stop.WaitFor(kHalfDayMs));
    stop.RequestStop();
    EXPECT_FALSE(stop.WaitFor(kMinuteMs));

    EXPECT_LT(Clock::now() - start, kPromptLimit);
    EXPECT_EQ(recorder.CountOf(SleepCall::WAIT, kHalfDayMs), 1U);
    EXPECT_EQ(recorder.CountOf(SleepCall::WAIT, kMinuteMs), 1U);
    // The stopped wait counts with its full requested length too: 43,200,000 + 60,000 =
    // 43,260,000. The cast makes the addition 64 bits wide.
    EXPECT_EQ(recorder.TotalMilliseconds(),
              static_cast<unsigned long long>(kHalfDayMs) + kMinuteMs);
}

TEST(StopEventThreads, StopFromAnotherThreadEndsALongWaitAtOnce)
{
    for (const unsigned int waitMs : {kMinuteMs, kHalfDayMs}) {
        SCOPED_TRACE(waitMs);
        zyn::CStopEvent stop;
        std::promise<void> waiting;
        std::future<bool> waited = std::async(std::launch::async, [&] {
            // Signals just before the wait, so the stop can land before or during it. Both orders
            // must give false, because the request stays set until a reset.
            waiting.set_value();
            return stop.WaitFor(waitMs);
        });
        waiting.get_future().wait();
        const Clock::time_point start = Clock::now();

        stop.RequestStop();

        ASSERT_EQ(waited.wait_for(hosttest::kWaitLimit), std::future_status::ready);
        EXPECT_FALSE(waited.get());
        EXPECT_LT(Clock::now() - start, kPromptLimit);
    }
}

TEST(StopEvent, ThreadBindingNestsAndNamesTheRequestOfTheInnermostStop)
{
    EXPECT_EQ(zyn::GetThreadStopEvent(), nullptr);
    EXPECT_FALSE(zyn::IsThreadStopRequested());
    zyn::CStopEvent outer;
    zyn::CStopEvent inner;
    {
        const zyn::CThreadStopBinding outerBinding(outer);
        {
            const zyn::CThreadStopBinding innerBinding(inner);
            EXPECT_EQ(zyn::GetThreadStopEvent(), &inner);
            // The thread's query looks at the innermost binding, so this stop stays unseen here
            // and shows once the inner scope has ended.
            outer.RequestStop();
            EXPECT_FALSE(zyn::IsThreadStopRequested());
        }
        EXPECT_EQ(zyn::GetThreadStopEvent(), &outer);
        EXPECT_TRUE(zyn::IsThreadStopRequested());
        // Another thread has no binding of its own.
        EXPECT_EQ(std::async(std::launch::async, [] { return zyn::GetThreadStopEvent(); }).get(),
                  nullptr);
    }
    EXPECT_EQ(zyn::GetThreadStopEvent(), nullptr);
}

TEST(StopEvent, WakersRunOnTheRequestUntilRemovedAndNoneRegistersAfterIt)
{
    zyn::CStopEvent stop;
    int kept = 0;
    int removed = 0;
    // Wakers are registered and removed by address, so the functions are named locals and not
    // temporaries.
    const std::function<void()> keptWaker = [&kept] { ++kept; };
    const std::function<void()> removedWaker = [&removed] { ++removed; };
    ASSERT_TRUE(stop.AddWaker(&keptWaker));
    ASSERT_TRUE(stop.AddWaker(&removedWaker));
    stop.RemoveWaker(&removedWaker);

    stop.RequestStop();

    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    // A refused waker must stay unregistered, hence the second request and the count that is still
    // zero.
    EXPECT_FALSE(stop.AddWaker(&removedWaker));
    stop.RequestStop();
    EXPECT_EQ(removed, 0);
    stop.RemoveWaker(&keptWaker);
}

}  // namespace
