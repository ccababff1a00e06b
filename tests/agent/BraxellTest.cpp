/*
 * Runs the built agent as a child process and judges it from outside: by its exit status, its
 * output, its messages to a console and the shutdown marker it leaves. The fixture gives each test
 * its own directories, and the tests start the agent with or without a console peer, wait for a
 * sign that it is up, then stop it by a message or a signal. Waiting for that sign comes first,
 * since a stop sent too early would test the start-up instead. Refused set-ups run to their end
 * and must leave no marker.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleClient.h"
#include "ConsoleProtocol.h"
#include "common/Fixture.h"
#include "common/Stranger.h"
#include "events/ReportCheck.h"
#include "host/FakeConsole.h"
#include "host/TlsFiles.h"
#include "platform/ProcessRun.h"

namespace {

using sgtest::BuiltProgram;
using sgtest::CChildProcess;

// The agent forwards health every five seconds; this is well beyond one period.
constexpr unsigned int kPatienceMs = 20000;
constexpr char kStarted[] = "self guard module started";
constexpr char kStopped[] = "stopped in order";
constexpr char kConfigTaken[] = "end to wait self guard config";
// SELF_GUARD_STATE_INIT as text, because the health report's value is read with asString.
constexpr char kWaitingState[] = "2";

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

    // The path ClientDir and kShutdownFlagFile give together: root, "/client", "/shutdown".
    std::string Marker() const { return m_root / "client/shutdown"; }

    // Members of the fixture outlive the locals of a test body, so the directories are still there
    // while the child processes are being ended.
    sgtest::TempDir m_system;
    sgtest::TempDir m_root;
    sgtest::TempDir m_sockets;
};

TEST_F(Braxell, ForwardsHealthAndStopsInOrderOnTheConsolesShutdownOverEitherLink)
{
    const hosttest::CTlsFiles tls(m_sockets.Path(), "run");
    const zyn::ConsoleCredentials agentSide = tls.Client();
    struct LinkCase {
        std::string address;
        zyn::ConsoleCredentials console;
        std::vector<std::string> options;
    };
    // Port 0 lets the system choose a free port, so the agent must be given peer.Address() and not
    // the address written here. The TCP row also carries certificates, since plain TCP is refused
    // even on the loopback.
    const LinkCase cases[] = {
        {"unix:" + m_sockets / "console/agents.sock", {}, {}},
        {"tcp:127.0.0.1:0",
         tls.Console(),
         {"--ca-file", agentSide.caFile, "--cert", agentSide.certFile, "--key", agentSide.keyFile}},
    };
    for (const LinkCase& test : cases) {
        SCOPED_TRACE(test.address);
        // Created before the agent, whose command line needs the peer's final address, and
        // destroyed after it.
        hosttest::CFakeConsole peer(test.address, test.console);
        std::vector<std::string> options = {"--console", peer.Address()};
        options.insert(options.end(), test.options.begin(), test.options.end());
        CChildProcess agent(Command(options), Sandbox());
        ASSERT_TRUE(agent.Started());
        ASSERT_TRUE(peer.AcceptAgent(kPatienceMs)) << peer.Refusal() << agent.Output();

        zyn::ConsoleMessage health;
        ASSERT_TRUE(peer.WaitForMessage(console::kAgentHealthMsg, health, kPatienceMs));
        const Json::Value values = sgtest::ParseJson(health.body);
        // No client configuration came: the module still waits in its start-up state.
        EXPECT_EQ(values["self_guard_state"].asString(), kWaitingState);
        EXPECT_FALSE(sgtest::Exists(Marker()));

        ASSERT_TRUE(peer.Send(
            {console::kAgentShutdownMsg, "{}", "console-1", zyn::ConsoleChannel::SERVER}));
        // Waiting first means the output searched below is complete.
        EXPECT_EQ(agent.Wait(), 0) << agent.Output();
        EXPECT_NE(agent.Output().find(kStopped), std::string::npos) << agent.Output();
        // The content matters, not just the file: IsShutdownFlagExists reports an empty marker as
        // an error, and nothing is relaunched after the reboot.
        EXPECT_FALSE(sgtest::ReadFile(Marker()).empty());
        // Both rows share one agent root, so a marker left here would fail the next row's check
        // that none exists yet.
        std::filesystem::remove(Marker());
    }
}

// While the console is away a stranger starts a console of its own on the console's address
// and tells the agents it gets to take the configuration, switch protection off, uninstall and
// stop; the agent never takes it for its console, and finds the real one again.
TEST_F(Braxell, AStrangersConsoleOnTheConsolesAddressChangesNothingAndTheRealOneIsFoundAgain)
{
    const std::string why = sgtest::WhyStrangerCannotRun(BuiltProgram("ostrum-console"));
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string shared = sgtest::MakeSharedDir(m_sockets.Path());
    const std::string consoleDir = shared + "/console";
    const std::string address = "unix:" + consoleDir + "/agents.sock";
    // Held by pointer so that the console can go away in mid-test and a new one can take the same
    // address later.
    auto peer = std::make_unique<hosttest::CFakeConsole>(address);
    CChildProcess agent(Command({"--console", address}), Sandbox());
    ASSERT_TRUE(peer->AcceptAgent(kPatienceMs)) << peer->Refusal() << agent.Output();
    peer.reset();
    // Clears the real console's directory so that the stranger's program can make its own under
    // the same path.
    std::filesystem::remove_all(consoleDir);

    const std::string control = "unix:" + consoleDir + "/control.sock";
    const std::string record = shared + "/stranger-record.jsonl";
    const sgtest::CPreparedCommand serve({BuiltProgram("ostrum-console"), "serve", "--listen",
                                          address, "--control", control, "--record", record},
                                         m_sockets / "stranger.out");
    sgtest::CStrangerProcess stranger([&](int) -> int { serve.Exec(); });
    ASSERT_TRUE(stranger.Started());
    // Without this wait the test could pass without the agent ever having met the stranger. The
    // pid ties the refusal to this very process.
    ASSERT_TRUE(agent.WaitForOutput("refused: peer uid " + std::to_string(sgtest::kStrangerUid) +
                                    " pid " + std::to_string(stranger.Pid()) + " is not trusted"))
        << agent.Output() << sgtest::ReadFile(m_sockets / "stranger.out");
    // The test reaches the stranger's console as root, which that console lets in; this side
    // trusts the stranger explicitly.
    zyn::ConsoleCredentials asRoot;
    asRoot.trustedUids = {sgtest::kStrangerUid};
    for (const char* command : {"mode 0", "protect off", "uninstall", "shutdown"}) {
        std::string reply;
        EXPECT_TRUE(console::AskConsole(control, asRoot, command, reply)) << reply;
    }
    // Stopped before its record is read, so that nothing can be added to the record after the
    // check.
    ASSERT_TRUE(stranger.Signal(SIGTERM));
    EXPECT_EQ(stranger.Finish(), 0);
    // Not one report reached the stranger.
    EXPECT_EQ(sgtest::ReadFile(record).find("\"direction\":\"in\""), std::string::npos)
        << sgtest::ReadFile(record);

    std::filesystem::remove_all(consoleDir);
    peer = std::make_unique<hosttest::CFakeConsole>(address);
    // Also shows that the stranger's shutdown was not obeyed: an agent that had stopped could not
    // connect again.
    ASSERT_TRUE(peer->AcceptAgent(kPatienceMs)) << peer->Refusal() << agent.Output();
    zyn::ConsoleMessage health;
    ASSERT_TRUE(peer->WaitForMessage(console::kAgentHealthMsg, health, kPatienceMs));
    // Still the start-up state, so neither "protect off" nor "uninstall" moved it; those would
    // show as another value, such as 4 for protection off.
    EXPECT_EQ(sgtest::ParseJson(health.body)["self_guard_state"].asString(), kWaitingState);
    ASSERT_TRUE(
        peer->Send({console::kAgentShutdownMsg, "{}", "console-2", zyn::ConsoleChannel::SERVER}));
    EXPECT_EQ(agent.Wait(), 0) << agent.Output();
    // The stranger's configuration never reached the module's start-up wait.
    EXPECT_EQ(agent.Output().find(kConfigTaken), std::string::npos) << agent.Output();
}

// SIGINT reaches the agent itself until protection is on (the module swallows it from then).
class BraxellSignal : public Braxell, public ::testing::WithParamInterface<int> {};

TEST_P(BraxellSignal, StopsInOrderAndLeavesTheShutdownMarker)
{
    CChildProcess agent(Command({}), Sandbox());
    // A signal sent before the agent catches it would end the process by default action, with no
    // orderly stop and no marker.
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
        // 2 for a command line the parser refuses, 1 for one that parses but names something the
        // agent cannot set up. Loopback TCP without certificates is of the second kind: its
        // address is valid, the link is not.
        int status;
        // Searched for as a part of the output, so other log lines around it do not matter.
        std::string said;
    };
    const RefusalCase cases[] = {
        {"a console beyond the loopback",
         {"--console", "tcp:192.0.2.7:7400"},
         2,
         "Braxell: --console tcp:192.0.2.7:7400 is not a console address the agent can use: "
         "give unix:PATH"},
        {"an authorities file that cannot be read",
         {"--ca-file", m_root / "missing.pem"},
         1,
         "Braxell: --ca-file " + m_root / "missing.pem" +
             " cannot be read: No such file or directory"},
        {"a log file that cannot be made",
         {"--log", m_root / "no/such/dir/agent.log"},
         1,
         "cannot open " + m_root / "no/such/dir/agent.log"},
        {"plain TCP to the console",
         {"--console", "tcp:127.0.0.1:7400"},
         1,
         "plain TCP is refused"},
        {"an option of no one", {"--verbose"}, 2, "unknown option --verbose"},
    };
    for (const RefusalCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string output;
        EXPECT_EQ(sgtest::RunProgram(Command(test.extra), Sandbox(), output), test.status);
        EXPECT_NE(output.find(test.said), std::string::npos) << output;
        // The refusal must come before the module starts.
        EXPECT_EQ(output.find(kStarted), std::string::npos) << output;
        // An intact marker lets IsLaunchPluginAfterReboot approve a relaunch, so a start that
        // failed must not leave one behind.
        EXPECT_FALSE(sgtest::Exists(Marker()));
    }
}

}  // namespace
