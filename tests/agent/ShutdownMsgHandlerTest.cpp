/*
 * Checks that a shutdown message from the console triggers the agent's stop, and that the handler
 * is registered only while it lives and a channel exists.
 */
#include "ShutdownMsgHandler.h"

#include <gtest/gtest.h>

#include "ConsoleProtocol.h"
#include "HostTestControl.h"
#include "MsgTransmit.h"

namespace {

using agent::CAgentStop;
using agent::CShutdownMsgHandler;

constexpr int kShortWaitMs = 20;
constexpr unsigned int kPatienceMs = 10000;

bool Listening()
{
    return GetMsgTransmitInstance()->HasHandler(console::kAgentShutdownMsg);
}

// The channel's delivery thread calls the handler while the test waits on the stop.
TEST(ShutdownMsgHandlerThreads, TheConsolesMessageAsksTheStopWhileTheHandlerLives)
{
    CAgentStop stop;
    {
        const CShutdownMsgHandler handler(stop);
        ASSERT_TRUE(handler.Registered());
        EXPECT_TRUE(Listening());
        GetMsgTransmitInstance()->Deliver(console::kAgentShutdownMsg, "{}");
        // Delivery happens on another thread, so the stop is checked only after the channel has
        // run dry.
        ASSERT_TRUE(GetMsgTransmitInstance()->WaitIdle(kPatienceMs));
        // WaitFor() gives false once a stop has been asked for and true when the time simply runs
        // out, as the last test shows.
        EXPECT_FALSE(stop.WaitFor(kShortWaitMs));
    }
    EXPECT_FALSE(Listening());
}

TEST(ShutdownMsgHandler, WithoutAChannelNothingIsRegistered)
{
    CAgentStop stop;
    zyn::test::SetMsgTransmitAvailable(false);
    {
        const CShutdownMsgHandler handler(stop);
        EXPECT_FALSE(handler.Registered());
    }
    // Listening() goes through the channel, so it has to be made available again first.
    zyn::test::ResetAll();
    EXPECT_FALSE(Listening());
    EXPECT_TRUE(stop.WaitFor(kShortWaitMs));
}

}  // namespace
