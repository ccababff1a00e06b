/*
 * Checks the object that ends the agent's waiting: WaitFor returns true when its time runs out and
 * false once a stop was asked, by Request or by a caught signal. The signal tests raise real
 * signals in the test process, so a catch that failed would end the test run.
 */
#include "AgentStop.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using agent::CAgentStop;

constexpr int kShortWaitMs = 20;

TEST(AgentStop, WaitsOutItsTimeUntilAStopIsAskedAndStaysStoppedAfterwards)
{
    CAgentStop stop;
    ASSERT_TRUE(stop.Ready());
    EXPECT_TRUE(stop.WaitFor(kShortWaitMs));
    stop.Request();
    EXPECT_FALSE(stop.WaitFor(kShortWaitMs));
    // Asked twice because the first wait must not use up the request.
    EXPECT_FALSE(stop.WaitFor(kShortWaitMs));
}

class AgentStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(AgentStopSignal, ASignalAsksTheStopInsteadOfEndingTheProcess)
{
    CAgentStop stop;
    ASSERT_TRUE(stop.CatchStopSignals());
    EXPECT_TRUE(stop.WaitFor(kShortWaitMs));
    ASSERT_EQ(raise(GetParam()), 0);
    EXPECT_FALSE(stop.WaitFor(kShortWaitMs));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, AgentStopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(AgentStop, OneObjectCatchesTheSignalsAndSigpipeIsIgnored)
{
    CAgentStop first;
    ASSERT_TRUE(first.CatchStopSignals());
    {
        CAgentStop second;
        // One holder at a time: the second object is refused while the first still has the
        // signals.
        EXPECT_FALSE(second.CatchStopSignals());
    }
    struct sigaction pipe {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);

    // A second object's going does not take the signals from the first.
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(first.WaitFor(kShortWaitMs));
}

TEST(AgentStop, TheSignalsCanBeCaughtAgainOnceTheirObjectIsGone)
{
    {
        CAgentStop first;
        ASSERT_TRUE(first.CatchStopSignals());
    }
    // Succeeds only if the destructor of `first` gave up its hold on the signals.
    CAgentStop next;
    ASSERT_TRUE(next.CatchStopSignals());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(next.WaitFor(kShortWaitMs));
}

}  // namespace
