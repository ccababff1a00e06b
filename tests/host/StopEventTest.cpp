#include "StopEvent.h"

#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_TRUE(stop.WaitFor(1));
}

TEST(StopEvent, RecordedWaitsReturnAtOnceWithTheStopState)
{
    zyn::test::CSleepRecorder recorder;
    zyn::CStopEvent stop;
    const Clock::time_point start = Clock::now();

    EXPECT_TRUE(stop.WaitFor(kHalfDayMs));
    stop.RequestStop();
    EXPECT_FALSE(stop.WaitFor(kMinuteMs));

    EXPECT_LT(Clock::now() - start, kPromptLimit);
    EXPECT_EQ(recorder.CountOf(SleepCall::WAIT, kHalfDayMs), 1U);
    EXPECT_EQ(recorder.CountOf(SleepCall::WAIT, kMinuteMs), 1U);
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

}  // namespace
