#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "ConsolePeer.h"
#include "ConsoleProtocol.h"
#include "common/Fixture.h"
#include "events/ReportCheck.h"
#include "platform/ProcessRun.h"

namespace {

using sgtest::BuiltProgram;
using sgtest::CChildProcess;

// The agent forwards health every five seconds; this is well beyond one period.
constexpr unsigned int kPatienceMs = 20000;
constexpr char kStarted[] = "self guard module started";
constexpr char kStopped[] = "stopped in order";

// Braxell in a sandbox: an empty system root, its own agent root, a console peer to talk to.
class Braxell : public ::testing::Test {
protected:
    sgtest::EnvChanges Sandbox() const { return {{"OSTRUM_HOST_ROOT", m_system.Path()}}; }

    std::vector<std::string> Command(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> argv = {BuiltProgram("Braxell"), "--root", m_root.Path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::string Marker() const { return m_root / "client/shutdown"; }

    sgtest::TempDir m_system;
    sgtest::TempDir m_root;
    sgtest::TempDir m_sockets;
};

TEST_F(Braxell, ForwardsHealthAndStopsInOrderOnTheConsolesShutdown)
{
    agenttest::CConsolePeer peer(m_sockets / "console.sock");
    CChildProcess agent(Command({"--console", peer.Address()}), Sandbox());
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(peer.Accept(kPatienceMs)) << agent.Output();

    zyn::ConsoleMessage health;
    ASSERT_TRUE(peer.WaitForMessage(console::kAgentHealthMsg, health, kPatienceMs));
    const Json::Value values = sgtest::ParseJson(health.body);
    // No client configuration came: the module still waits in its start-up state.
    EXPECT_EQ(values["self_guard_state"].asString(), "2");
    EXPECT_FALSE(sgtest::Exists(Marker()));

    ASSERT_TRUE(
        peer.Send({console::kAgentShutdownMsg, "{}", "console-1", zyn::ConsoleChannel::SERVER}));
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_NE(agent.Output().find(kStopped), std::string::npos) << agent.Output();
    EXPECT_FALSE(sgtest::ReadFile(Marker()).empty());
}

// SIGINT reaches the agent itself until protection is on (the module swallows it from then).
class BraxellSignal : public Braxell, public ::testing::WithParamInterface<int> {};

TEST_P(BraxellSignal, StopsInOrderAndLeavesTheShutdownMarker)
{
    CChildProcess agent(Command({}), Sandbox());
    ASSERT_TRUE(agent.WaitForOutput(kStarted)) << agent.Output();
    EXPECT_FALSE(sgtest::Exists(Marker()));

    ASSERT_TRUE(agent.Signal(GetParam()));
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    EXPECT_NE(agent.Output().find(kStopped), std::string::npos) << agent.Output();
    EXPECT_FALSE(sgtest::ReadFile(Marker()).empty());
}

INSTANTIATE_TEST_SUITE_P(StopSignals, BraxellSignal, ::testing::Values(SIGTERM, SIGINT));

TEST_F(Braxell, ASetUpItCannotMakeEndsItWithoutAMarker)
{
    struct RefusalCase {
        const char* name;
        std::vector<std::string> extra;
        int status;
        std::string said;
    };
    const RefusalCase cases[] = {
        {"a console beyond the loopback",
         {"--console", "tcp:192.0.2.7:7400"},
         1,
         "not a console address: tcp:192.0.2.7:7400"},
        {"a log file that cannot be made",
         {"--log", m_root / "no/such/dir/agent.log"},
         1,
         "cannot open " + m_root / "no/such/dir/agent.log"},
        {"an option of no one", {"--verbose"}, 2, "unknown option --verbose"},
    };
    for (const RefusalCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string output;
        EXPECT_EQ(sgtest::RunProgram(Command(test.extra), Sandbox(), output), test.status);
        EXPECT_NE(output.find(test.said), std::string::npos) << output;
        EXPECT_EQ(output.find(kStarted), std::string::npos) << output;
        EXPECT_FALSE(sgtest::Exists(Marker()));
    }
}

}  // namespace
