#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "SleepUtil.h"
#include "ToolUtil.h"

namespace {

using zyn::test::CSleepRecorder;
using zyn::test::SleepCall;
using Clock = std::chrono::steady_clock;

// Far more than the recorded calls may take, far less than what they ask for.
constexpr std::chrono::milliseconds kInstantLimit{500};
constexpr unsigned int kRealSleepMs = 20;

struct SleepStep {
    std::function<void()> call;
    SleepCall::Kind kind;
    unsigned long amount;
};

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

TEST(SleepRecorder, SleepsReturnAtOnceAndAreRecordedInOrder)
{
    CSleepRecorder recorder;
    const Clock::time_point start = Clock::now();

    for (const SleepStep& step : Steps()) {
        step.call();
    }

    EXPECT_LT(Clock::now() - start, kInstantLimit);
    const std::vector<SleepCall> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), Steps().size());
    for (std::size_t index = 0; index < calls.size(); ++index) {
        EXPECT_EQ(calls[index].kind, Steps()[index].kind) << index;
        EXPECT_EQ(calls[index].amount, Steps()[index].amount) << index;
    }
    EXPECT_EQ(recorder.TotalMilliseconds(), 65000U);
    EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, 1000), 2U);
    EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, 1000), 0U);
    EXPECT_EQ(recorder.CountOf(SleepCall::LOOP, 1), 1U);
}

TEST(SleepRecorder, SleepsOfOtherThreadsAreRecordedToo)
{
    CSleepRecorder recorder;

    std::thread([] { zyn::CToolUtil::sleep(3); }).join();

    EXPECT_EQ(recorder.CountOf(SleepCall::SECONDS, 3), 1U);
}

TEST(SleepRecorder, ClearForgetsAndDestructionStopsRecording)
{
    {
        CSleepRecorder recorder;
        zyn::CToolUtil::sleep(1);
        recorder.Clear();
        EXPECT_TRUE(recorder.Calls().empty());
    }

    EXPECT_FALSE(zyn::test::RecordSleepIfRecording(SleepCall::SECONDS, 1));
}

TEST(Sleeps, WithoutRecorderTheyReallyWait)
{
    const std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> cases = {
        {[] { zyn::CToolUtil::msleep(kRealSleepMs); }, std::chrono::milliseconds(kRealSleepMs)},
        {[] { zyn::CSleepUtil::SleepForLoop(); }, std::chrono::milliseconds(1)},
    };

    for (const auto& [call, atLeast] : cases) {
        const Clock::time_point start = Clock::now();
        call();
        EXPECT_GE(Clock::now() - start, atLeast);
    }
}

}  // namespace
