/*
 * Runs a channel against fake consoles over Unix sockets and over TLS on the loopback, and checks
 * what arrives, what is kept and which peers are turned away. The channel's link works on its own
 * thread, so the tests wait for a log line, a count or the connected state instead of checking at
 * once. Messages to the console stay kept until acknowledged. Messages from it go to protocol
 * handlers or to the hub, depending on their channel. A refused peer is tried again later and gets
 * no messages, and an empty address takes the channel off its console.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleSocket.h"
#include "ConsoleWire.h"
#include "Ipc.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "Rendezvous.h"
#include "WaitUntil.h"
#include "common/Fixture.h"
#include "common/StallingListener.h"
#include "common/Stranger.h"
#include "host/FakeConsole.h"
#include "host/TlsFiles.h"

namespace {

using hosttest::CallLog;
using hosttest::CFakeConsole;
using hosttest::kWaitLimit;
using hosttest::WaitUntil;
using zyn::ConsoleChannel;
using zyn::ConsoleMessage;

constexpr char kEvent[] = "T_MSG_QUORVANE_EVENT";
constexpr char kCheck[] = "T_MSG_CHECK";
constexpr char kPluginConfig[] = "T_MSG_PLUGIN_CLIENT_CONFIG";
constexpr char kShutdown[] = "T_MSG_AGENT_SHUTDOWN";
constexpr char kNetworkNotify[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLinkSource[] = "ConsoleLink";
constexpr char kChannelSource[] = "MsgTransmit";
constexpr unsigned int kPatienceMs = static_cast<unsigned int>(kWaitLimit.count());
// What an agent's link never does on its own: give up on a console within this time.
constexpr std::chrono::milliseconds kLinkPatience{10000};
// The longest single wait in the stranger's loop; each new connection starts it afresh.
constexpr int kStrangerServesMs = 20000;
// Bounds the stranger's descriptor array. One more than this is the value it returns when it could
// not listen.
constexpr int kStrangerMaxAgents = 16;

// Called on the channel's delivery thread while the test reads the log from its own, so tests wait
// for a count before they look at the values.
class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& message) override { m_log.Add(message); }

    CallLog<std::string> m_log;
};

class RecordingClient : public CIpcClientPriIntf {
public:
    void IpcRecvMsg(const IpcMsgInfo& message) override
    {
        // Name, body and sender are joined with bars, so one string comparison covers all three.
        m_log.Add(message.strMsgName + "|" + message.strMsgBody + "|" + message.strSender);
    }

    CallLog<std::string> m_log;
};

// Counts the records instead of just finding one, for tests where a line must appear once, twice
// or not at all.
std::size_t LinesWith(const zyn::CLogCapture& capture, const std::string& text)
{
    std::size_t count = 0;
    for (const zyn::LogRecord& record : capture.Records()) {
        count += record.text.find(text) != std::string::npos ? 1U : 0U;
    }
    return count;
}

// A channel connected to a fake console over a Unix socket in a fresh directory.
class ConsoleTransportThreads : public ::testing::Test {
protected:
    void Connect(CFakeConsole& console,
                 const zyn::ConsoleCredentials& credentials = zyn::ConsoleCredentials())
    {
        // Asks the console for its address because the TCP ones are configured with port 0, which
        // lets the system choose a free port.
        ASSERT_TRUE(m_channel.UseConsole(console.Address(), credentials));
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
        // Over TLS and Unix sockets alike, the console may be done accepting before the link's
        // thread has marked the channel connected.
        ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
    }

    // The links an agent may have: a Unix socket, and TLS over TCP on either loopback.
    struct Link {
        std::string address;
        zyn::ConsoleCredentials console;
        zyn::ConsoleCredentials agent;
    };
    std::vector<Link> Links() const
    {
        // The Unix link carries no certificates. The TLS links need a different set at each end,
        // the console's and the agent's, both from the same authority.
        return {{m_socket, {}, {}},
                {"tcp:127.0.0.1:0", m_ours.Console(), m_ours.Client()},
                {"tcp:[::1]:0", m_ours.Console(), m_ours.Client()}};
    }

    sgtest::TempDir m_dir;
    std::string m_socket = "unix:" + m_dir / "console/agents.sock";
    hosttest::CTlsFiles m_ours{m_dir.Path(), "ours"};
    // Declared last and so destroyed first: the link has ended before the certificate files and
    // the directory go away.
    CMsgTransmit m_channel;
};

TEST_F(ConsoleTransportThreads, SentMessagesReachTheConsoleOverUnixAndTlsAndAreNotKept)
{
    for (const Link& test : Links()) {
        SCOPED_TRACE(test.address);
        CFakeConsole console(test.address, test.console);
        Connect(console, test.agent);

        // The line feeds in the body matter, because a line feed ends a message on the wire. They
        // have to be encoded on the way out and come back unchanged.
        EXPECT_TRUE(m_channel.SendMsg(kEvent, "{\n \"type\" : \"kill\"\n}\n", "trace-1", 2, 0));

        ConsoleMessage received;
        ASSERT_TRUE(console.Receive(received, kPatienceMs));
        EXPECT_EQ(received.name, kEvent);
        EXPECT_EQ(received.body, "{\n \"type\" : \"kill\"\n}\n");
        EXPECT_EQ(received.traceId, "trace-1");
        EXPECT_EQ(received.channel, ConsoleChannel::SERVER);
        // SentMessages holds what is sent while no console is set. With one set, messages go to
        // the outbox, which KeptForConsole counts.
        EXPECT_TRUE(m_channel.SentMessages().empty());
        // Let go of once the console acknowledged it.
        EXPECT_TRUE(WaitUntil([&] { return m_channel.KeptForConsole() == 0; }));
        // Lets the channel go so that the next link starts with no console.
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
    }
}

TEST_F(ConsoleTransportThreads, WithoutAConsoleAMessageIsKeptAndReachesTheFirstOneThatComes)
{
    // Succeeds although nothing listens there yet; connecting is left to the link, which keeps
    // trying.
    ASSERT_TRUE(m_channel.UseConsole(m_socket));

    EXPECT_TRUE(m_channel.SendMsg(kEvent, "{}", "trace-2", 2, 0));
    EXPECT_TRUE(m_channel.SentMessages().empty());

    CFakeConsole console(m_socket);
    ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
    ConsoleMessage received;
    ASSERT_TRUE(console.Receive(received, kPatienceMs));
    EXPECT_EQ(received.name, kEvent);
    EXPECT_EQ(received.body, "{}");
    EXPECT_EQ(received.traceId, "trace-2");
}

TEST_F(ConsoleTransportThreads, ServerMessagesReachTheirHandlerOnTheDeliveryThread)
{
    CFakeConsole console(m_socket);
    RecordingHandler handler;
    // Added before connecting, so that a message cannot arrive while it has no handler.
    ASSERT_TRUE(m_channel.AddProtocolHandler(kCheck, &handler));
    Connect(console);

    // Garbage between messages costs only its own line.
    ASSERT_TRUE(console.SendRaw("not a message\n{\"name\":7}\n"));
    ASSERT_TRUE(console.Send({kCheck, "{\"check\":\"rtap\"}", "t-9", ConsoleChannel::SERVER}));
    // Nobody handles this name. The message after it shows that an unclaimed one is dropped
    // without holding up the rest.
    ASSERT_TRUE(console.Send({"T_MSG_NOBODY", "lost", "", ConsoleChannel::SERVER}));
    ASSERT_TRUE(console.Send({kCheck, "second", "", ConsoleChannel::SERVER}));

    ASSERT_TRUE(handler.m_log.WaitForCount(2));
    EXPECT_EQ(handler.m_log.Values(), (std::vector<std::string>{"{\"check\":\"rtap\"}", "second"}));
    // A handler runs on a thread other than the test's, so what it touches has to be ready for
    // that.
    EXPECT_NE(handler.m_log.Threads().front(), std::this_thread::get_id());
    // The channel belongs to the fixture and outlives this local handler, so the handler has to be
    // taken out before the test returns.
    m_channel.RemoveProtocolHandler(kCheck, &handler);
}

TEST_F(ConsoleTransportThreads, LocalMessagesArePublishedOnTheHubToItsSubscribers)
{
    CIpc* hub = CSingleton<CIpc>::NewInstance();
    RecordingClient client;
    ASSERT_TRUE(hub->RegVirtualClient(&client));
    ASSERT_TRUE(hub->RegClientMsg(&client, {kNetworkNotify}, {}, true, false));
    // Registered under the same name as the hub message, to show that a LOCAL message does not
    // reach protocol handlers as well.
    RecordingHandler serverSide;
    ASSERT_TRUE(m_channel.AddProtocolHandler(kNetworkNotify, &serverSide));
    CFakeConsole console(m_socket);
    Connect(console);

    ASSERT_TRUE(
        console.Send({kNetworkNotify, "{\"network_connect\":0}", "", ConsoleChannel::LOCAL}));

    ASSERT_TRUE(client.m_log.WaitForCount(1));
    EXPECT_EQ(client.m_log.Values(),
              std::vector<std::string>{"T_MSG_IPC_NETWORK_NOTIFY|{\"network_connect\":0}|console"});
    // An absence can only be checked once the channel has nothing left to deliver; checked
    // earlier, a late call would be missed.
    ASSERT_TRUE(m_channel.WaitIdle(1000));
    EXPECT_EQ(serverSide.m_log.Count(), 0U);
    hub->UnRegVirtualClient(&client);
    m_channel.RemoveProtocolHandler(kNetworkNotify, &serverSide);
    // The hub is shared by the whole process. Left in place, it would take the message that the
    // next test expects to be dropped for want of a hub.
    CSingleton<CIpc>::RemoveInstance();
}

TEST_F(ConsoleTransportThreads, LocalMessageWithoutAHubIsDroppedWithALogLine)
{
    zyn::CLogCapture capture;
    CFakeConsole console(m_socket);
    Connect(console);

    ASSERT_TRUE(console.Send({"T_MSG_LOGIN_RSP", "{}", "", ConsoleChannel::LOCAL}));

    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine(kChannelSource, zyn::ZYN_LOG_ERROR,
                               "local message T_MSG_LOGIN_RSP dropped: no hub");
    }));
}

TEST_F(ConsoleTransportThreads, ARestartedConsoleIsFoundAgainAndGetsWhatWasSentWhileItWasDown)
{
    for (const Link& test : Links()) {
        SCOPED_TRACE(test.address);
        zyn::CLogCapture capture;
        CFakeConsole console(test.address, test.console);
        Connect(console, test.agent);
        ASSERT_TRUE(m_channel.SendMsg(kEvent, "before", "", 2, 0));
        ConsoleMessage received;
        ASSERT_TRUE(console.Receive(received, kPatienceMs));

        // The console dies: over TLS the stream ends without its closing alert.
        console.BreakAgent();
        // With the listener closed as well, the agent cannot come back before "while down" has
        // been sent.
        console.StopListening();
        ASSERT_TRUE(WaitUntil([&] { return !m_channel.IsConsoleConnected(); }));
        EXPECT_TRUE(m_channel.SendMsg(kEvent, "while down", "", 2, 0));
        // One outage gives one line, however often the link tries again, and it must not be
        // reported as a refusal.
        EXPECT_TRUE(WaitUntil([&] { return LinesWith(capture, "went away") == 1; }));
        EXPECT_EQ(LinesWith(capture, "refused"), 0U);

        console.Listen();
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
        ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
        EXPECT_TRUE(m_channel.SendMsg(kEvent, "after", "", 2, 0));
        // What was kept during the outage goes out before what was sent after it.
        for (const char* body : {"while down", "after"}) {
            ASSERT_TRUE(console.Receive(received, kPatienceMs));
            EXPECT_EQ(received.body, body);
        }
        EXPECT_TRUE(WaitUntil([&] { return m_channel.KeptForConsole() == 0; }));
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
    }
}

TEST_F(ConsoleTransportThreads, AConsoleThatStopsReadingIsLeftWithinItsBoundAndGetsTheLineWhole)
{
    zyn::CLogCapture capture;
    CFakeConsole console(m_socket);
    Connect(console);
    // Four messages of 1 MiB each are meant to be more than the socket buffers hold, so the link
    // gets stuck in a write while the console reads nothing. The digit added to each tells them
    // apart.
    const std::string large(1 << 20, 'x');

    // The senders never wait for the console: what it does not read stays kept.
    for (int sent = 0; sent < 4; ++sent) {
        ASSERT_TRUE(m_channel.SendMsg(kEvent, large + std::to_string(sent), "", 2, 0));
    }

    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR, "did not take a message in time");
    }));
    EXPECT_TRUE(
        WaitUntil([&] { return capture.HasLine(kLinkSource, zyn::ZYN_LOG_INFO, "went away"); }));
    // The half-written line is never continued: the new connection starts with it whole.
    ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
    ConsoleMessage received;
    for (int sent = 0; sent < 4; ++sent) {
        ASSERT_TRUE(console.Receive(received, kPatienceMs));
        EXPECT_EQ(received.body, large + std::to_string(sent));
    }
}

TEST_F(ConsoleTransportThreads, AnEndlessLineFromTheConsoleDropsTheConnection)
{
    zyn::CLogCapture capture;
    CFakeConsole console(m_socket);
    Connect(console);
    const std::string chunk(1 << 20, 'z');

    // Up to 5 MiB without a line feed. The loop also ends when a send fails, since the agent may
    // drop the connection before everything has been written.
    for (int sent = 0; sent < 5 && console.SendRaw(chunk); ++sent) {
    }

    EXPECT_TRUE(WaitUntil(
        [&] { return capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR, "console line too long"); }));
}

// The messages a stranger who took the console's address would send first: protection off,
// the driver out, the agent stopped, and a network loss for the hub.
std::string TakeoverBytes()
{
    const ConsoleMessage messages[] = {
        {kPluginConfig, "{\"self_guard\":{\"switch\":0}}", "", ConsoleChannel::SERVER},
        {kCheck, "{\"cmdType\":\"uninstall\"}", "", ConsoleChannel::SERVER},
        {kShutdown, "{}", "", ConsoleChannel::SERVER},
        {kNetworkNotify, "{\"network_connect\":0}", "", ConsoleChannel::LOCAL},
    };
    std::string bytes;
    for (const ConsoleMessage& message : messages) {
        // The encoded messages are joined into one block, which the stranger can write with a
        // single send.
        bytes += zyn::EncodeConsoleMessage(message);
    }
    return bytes;
}

// Runs as the stranger: makes the console's directory and listens on its address, as an
// `ostrum-console serve` of another user would, and writes the takeover to every agent that
// connects, keeping the connections open until told to stop. Exits with the number of agents
// that connected. System calls only.
int ServeTakeover(const std::string& dir, const sockaddr_un& address, const std::string& bytes,
                  int stopFd)
{
    // The result needs no check of its own: without a usable directory the bind below fails.
    mkdir(dir.c_str(), S_IRWXU);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, kStrangerMaxAgents) != 0) {
        // Returns 17, which can't be a number of agents and fails the upper bound the test puts on
        // the result.
        return kStrangerMaxAgents + 1;
    }
    // A fixed array, because this runs in a forked child, where allocating memory could hang on a
    // lock that another thread held at the time of the fork.
    int agents[kStrangerMaxAgents];
    int taken = 0;
    while (taken < kStrangerMaxAgents) {
        // Waits for a new agent or the stop signal, whichever comes first. A timeout or a failed
        // poll ends the loop as well, so the child cannot outlive the test for long.
        pollfd ready[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(ready, 2, kStrangerServesMs) <= 0 || ready[1].revents != 0) {
            break;
        }
        agents[taken] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (agents[taken] >= 0) {
            // MSG_NOSIGNAL is needed because an agent that refuses this peer may have closed
            // already, and a SIGPIPE would end the process and lose the count.
            send(agents[taken], bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ++taken;
        }
    }
    return taken;
}

// Lets a process under another uid take over the address of a console that has gone away. The same
// takeover runs twice: once the agent must refuse it, and once, with that uid named in the
// credentials, it must get through. The second case shows that the messages would have worked, so
// their absence in the first is due to the check.
TEST_F(ConsoleTransportThreads, AStrangerOnTheConsolesAddressIsRefusedUnlessNamedAndNothingArrives)
{
    const std::string why = sgtest::WhyNoStranger();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The console lives in a directory below a shared one, as below /tmp: while it is away,
    // anyone may make that directory.
    const std::string consoleDir = sgtest::MakeSharedDir(m_dir.Path()) + "/console";
    const std::string address = "unix:" + consoleDir + "/agents.sock";
    sockaddr_un taken{};
    taken.sun_family = AF_UNIX;
    std::strcpy(taken.sun_path, (consoleDir + "/agents.sock").c_str());
    // Encoded here, before the fork, so that the child has only system calls left to make.
    const std::string takeover = TakeoverBytes();

    struct Case {
        const char* name;
        std::vector<uid_t> trustedUids;
        bool delivered;
    };
    const Case cases[] = {
        {"a stranger", {}, false},
        {"a uid the agent names", {sgtest::kStrangerUid}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        zyn::CLogCapture capture;
        CIpc* hub = CSingleton<CIpc>::NewInstance();
        RecordingClient hubClient;
        ASSERT_TRUE(hub->RegVirtualClient(&hubClient));
        ASSERT_TRUE(hub->RegClientMsg(&hubClient, {kNetworkNotify}, {}, true, false));
        RecordingHandler handler;
        // One handler serves all three names, so a single count covers the server messages of the
        // takeover.
        for (const char* name : {kPluginConfig, kCheck, kShutdown}) {
            ASSERT_TRUE(m_channel.AddProtocolHandler(name, &handler));
        }
        zyn::ConsoleCredentials credentials;
        credentials.trustedUids = test.trustedUids;
        auto console = std::make_unique<CFakeConsole>(address);
        Connect(*console, credentials);

        // The console goes away, and its directory with it.
        console.reset();
        ASSERT_TRUE(WaitUntil([&] { return !m_channel.IsConsoleConnected(); }));
        // The order matters: the console is gone and the channel has noticed before the directory
        // is removed, and only then is the stranger started, which has to make the directory
        // itself.
        std::filesystem::remove_all(consoleDir);
        sgtest::CStrangerProcess stranger(
            [&](int stopFd) { return ServeTakeover(consoleDir, taken, takeover, stopFd); });
        ASSERT_TRUE(stranger.Started());
        // The uid and pid in the text tie the refusal to this very process.
        const std::string refusal = "console at " + address + " refused: peer uid " +
                                    std::to_string(sgtest::kStrangerUid) + " pid " +
                                    std::to_string(stranger.Pid()) + " is not trusted";

        if (test.delivered) {
            // The takeover is four messages: one LOCAL for the hub and three SERVER ones for the
            // handler.
            ASSERT_TRUE(hubClient.m_log.WaitForCount(1, kLinkPatience));
            ASSERT_TRUE(handler.m_log.WaitForCount(3, kLinkPatience));
        } else {
            // Two refusals show that the link tries again after turning a peer away instead of
            // giving up on the address.
            ASSERT_TRUE(WaitUntil([&] { return LinesWith(capture, refusal) >= 2; }, kLinkPatience));
            // A refusal costs the backoff and a log line, never a message or a connection.
            ASSERT_TRUE(m_channel.WaitIdle(1000));
            // Channel and hub deliver separately, so both have to be idle before the zero counts
            // mean anything.
            ASSERT_TRUE(hub->WaitIdle(1000));
            EXPECT_EQ(handler.m_log.Count(), 0U);
            EXPECT_EQ(hubClient.m_log.Count(), 0U);
            EXPECT_FALSE(m_channel.IsConsoleConnected());
            // Accepted although only the stranger is listening. The message is kept and has to
            // turn up at the real console further down.
            EXPECT_TRUE(m_channel.SendMsg(kEvent, "for the console only", "", 2, 0));
            EXPECT_TRUE(capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR, refusal));
        }
        // The stranger was reached, so the check and not the file system kept it out.
        const int agents = stranger.Finish();
        EXPECT_GE(agents, 1);
        // Also rules out 17, the value for a stranger that never got to listen.
        EXPECT_LE(agents, kStrangerMaxAgents);

        // The real console comes back and is taken again.
        const std::size_t handled = handler.m_log.Count();
        // The directory belongs to the stranger now, and a console would not use it, so it has to
        // go first.
        std::filesystem::remove_all(consoleDir);
        console = std::make_unique<CFakeConsole>(address);
        ASSERT_TRUE(console->AcceptAgent(kPatienceMs)) << console->Refusal();
        ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
        ASSERT_TRUE(console->Send({kShutdown, "from the console", "", ConsoleChannel::SERVER}));
        ASSERT_TRUE(handler.m_log.WaitForCount(handled + 1));
        EXPECT_EQ(handler.m_log.Values().back(), "from the console");
        if (!test.delivered) {
            // What was sent while only the stranger listened waited for the real console.
            ConsoleMessage kept;
            // Waits for the message by name, so others that may come first do not disturb the
            // check.
            ASSERT_TRUE(console->WaitForMessage(kEvent, kept, kPatienceMs));
            EXPECT_EQ(kept.body, "for the console only");
        }

        // Handlers and hub client are locals of this round, so the link is ended first and they
        // are unregistered after it. The hub goes last, and the next round makes a new one.
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
        for (const char* name : {kPluginConfig, kCheck, kShutdown}) {
            m_channel.RemoveProtocolHandler(name, &handler);
        }
        hub->UnRegVirtualClient(&hubClient);
        CSingleton<CIpc>::RemoveInstance();
    }
}

// TLS between the agent and a console: the agent's authority and a stranger's.
class ConsoleTlsThreads : public ConsoleTransportThreads {
protected:
    // A second authority, with its files in the same directory under another prefix. It is
    // complete in itself, so a refusal is about who signed and not about broken files.
    hosttest::CTlsFiles m_theirs{m_dir.Path(), "theirs"};
};

// The two wrong consoles fail for different reasons: one is signed by an authority the agent does
// not know, the other by the right one but for the client's role. After each, a proper console on
// the same address must be accepted.
TEST_F(ConsoleTlsThreads, AConsoleTheAuthorityDoesNotVouchForIsRefusedAndTheRightOneTakenAfter)
{
    struct Case {
        const char* name;
        zyn::ConsoleCredentials wrong;
    };
    const Case cases[] = {
        {"a console of another authority", m_theirs.Console()},
        {"a console showing a client certificate of the right authority", m_ours.Client()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        zyn::CLogCapture capture;
        RecordingHandler handler;
        ASSERT_TRUE(m_channel.AddProtocolHandler(kCheck, &handler));
        auto wrong = std::make_unique<CFakeConsole>("tcp:127.0.0.1:0", test.wrong);
        // Read after the socket is bound, so it holds the real port. The right console takes over
        // this address and the agent finds it without being told again.
        const std::string address = wrong->Address();
        ASSERT_TRUE(m_channel.UseConsole(address, m_ours.Client()));

        // The agent breaks the handshake off: the wrong console never gets an agent to talk to.
        EXPECT_FALSE(wrong->AcceptAgent(kPatienceMs));
        ASSERT_TRUE(WaitUntil([&] {
            return capture.HasLine(
                kLinkSource, zyn::ZYN_LOG_ERROR,
                "console at " + address + " refused: peer " + address + ": certificate refused");
        }));
        EXPECT_FALSE(m_channel.IsConsoleConnected());

        // Frees the port, which the next console needs.
        wrong.reset();
        CFakeConsole right(address, m_ours.Console());
        ASSERT_TRUE(right.AcceptAgent(kPatienceMs)) << right.Refusal();
        ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
        ASSERT_TRUE(right.Send({kCheck, "from the console", "", ConsoleChannel::SERVER}));
        ASSERT_TRUE(handler.m_log.WaitForCount(1));
        EXPECT_EQ(handler.m_log.Values(), std::vector<std::string>{"from the console"});
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
        m_channel.RemoveProtocolHandler(kCheck, &handler);
    }
}

TEST_F(ConsoleTlsThreads, AConsoleWhoseCertificateNamesAnotherAddressIsRefused)
{
    zyn::CLogCapture capture;
    // Still the loopback, and still the run's authority, but not an address the certificate
    // names.
    CFakeConsole elsewhere("tcp:127.0.0.2:0", m_ours.Console());
    ASSERT_TRUE(m_channel.UseConsole(elsewhere.Address(), m_ours.Client()));

    EXPECT_FALSE(elsewhere.AcceptAgent(kPatienceMs));
    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine(
            kLinkSource, zyn::ZYN_LOG_ERROR,
            "refused: peer " + elsewhere.Address() + ": certificate refused: IP address mismatch");
    }));
    EXPECT_FALSE(m_channel.IsConsoleConnected());
}

TEST_F(ConsoleTlsThreads, AConsoleThatRefusesTheAgentsCertificateCostsTheBackoffNotAReconnect)
{
    zyn::CLogCapture capture;
    CFakeConsole console("tcp:127.0.0.1:0", m_ours.Console());
    // The agent trusts the right authority, so it accepts the console, but shows a certificate
    // from the other one. The refusal therefore comes from the console's side.
    const zyn::ConsoleCredentials foreign = {
        m_ours.Client().caFile, m_theirs.Client().certFile, m_theirs.Client().keyFile, {}};
    ASSERT_TRUE(m_channel.UseConsole(console.Address(), foreign));

    EXPECT_FALSE(console.AcceptAgent(kPatienceMs));
    EXPECT_NE(console.Refusal().find("certificate refused"), std::string::npos)
        << console.Refusal();
    // The agent's side of a TLS 1.3 handshake is done before the console has judged it; the
    // console's alert still tells a refusal from a console that went away.
    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR,
                               "console at " + console.Address() + " refused this agent: peer " +
                                   console.Address() + ": tlsv1 alert unknown ca");
    }));
    // Taking the alert for an ordinary disconnect would have the link reconnect at once, only to
    // be refused again.
    EXPECT_EQ(LinesWith(capture, "went away"), 0U);
}

TEST_F(ConsoleTlsThreads, ATcpLinkWithoutUsableCredentialsIsRefusedAndNothingChanges)
{
    struct Case {
        const char* name;
        zyn::ConsoleCredentials credentials;
        std::string said;
    };
    const zyn::ConsoleCredentials ours = m_ours.Client();
    // No files at all, or one of them left out, counts as plain TCP. The last two cases name all
    // three files but cannot be used: one file is missing, and one key does not belong to its
    // certificate.
    const Case cases[] = {
        {"plain TCP", {}, "plain TCP is refused"},
        {"no key", {ours.caFile, ours.certFile, "", {}}, "plain TCP is refused"},
        {"a missing authorities file",
         {m_dir / "absent.pem", ours.certFile, ours.keyFile, {}},
         "cannot read the authorities file"},
        {"a key of another certificate",
         {ours.caFile, ours.certFile, m_theirs.Client().keyFile, {}},
         "no usable private key in " + m_theirs.Client().keyFile + ": key values mismatch"},
    };
    m_channel.SetSendResult(true);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        zyn::CLogCapture capture;
        // Unlike an absent console, unusable credentials make UseConsole itself fail, so no link
        // is started and the port does not matter.
        EXPECT_FALSE(m_channel.UseConsole("tcp:127.0.0.1:7400", test.credentials));
        EXPECT_TRUE(capture.HasLine(kChannelSource, zyn::ZYN_LOG_ERROR, test.said));
        // Still in the process: sends are kept as before.
        EXPECT_TRUE(m_channel.SendMsg(kEvent, test.name, "", 2, 0));
    }
    // One message per case, four in all, each kept in the process because no console was ever
    // taken on.
    EXPECT_EQ(m_channel.SentMessages().size(), std::size(cases));
}

TEST_F(ConsoleTlsThreads, AHandshakeThatNeverEndsIsRefusedInTimeAndAStopEndsOneAtOnce)
{
    zyn::CLogCapture capture;
    // Takes connections and never speaks TLS.
    const sgtest::StallingListener listener;
    ASSERT_NE(listener.Port(), 0);
    ASSERT_TRUE(
        m_channel.UseConsole("tcp:127.0.0.1:" + std::to_string(listener.Port()), m_ours.Client()));
    // The next connection, once its client hello is in.
    const auto takeHello = [&] {
        const int agent = listener.Accept();
        EXPECT_GE(agent, 0);
        const auto deadline = std::chrono::steady_clock::now() + kLinkPatience;
        EXPECT_EQ(zyn::WaitForConsoleSocket(agent, POLLIN, deadline, -1), zyn::SocketWait::READY);
        return agent;
    };
    const std::string timedOut = "did not finish the TLS handshake within";

    const int first = takeHello();
    // The connection stays open and silent, so only the link's own time limit can end this
    // handshake.
    ASSERT_TRUE(WaitUntil([&] { return LinesWith(capture, timedOut) == 1; }));
    EXPECT_FALSE(m_channel.IsConsoleConnected());

    // The link tries again; a stop in the middle of that handshake ends it without waiting it
    // out.
    const int second = takeHello();
    ASSERT_TRUE(m_channel.UseConsole(std::string()));
    // Still one timeout line: the second handshake was broken off by the stop and did not run into
    // its limit.
    EXPECT_EQ(LinesWith(capture, timedOut), 1U);
    for (const int fd : {first, second}) {
        // Held open until now on purpose: an early close would have ended the handshake for
        // another reason than the one tested.
        close(fd);
    }
}

TEST(ConsoleTransport, RefusedAddressesChangeNothingAndTheProcessChannelCanBeSwitchedBack)
{
    CMsgTransmit channel;
    // An address outside the loopback, one without a scheme, and a port above 65535.
    for (const char* address : {"tcp:192.168.1.1:80", "console", "tcp:127.0.0.1:99999"}) {
        EXPECT_FALSE(channel.UseConsole(address)) << address;
    }
    channel.SetSendResult(true);
    EXPECT_TRUE(channel.SendMsg(kEvent, "kept", "", 2, 0));
    // The message is kept in the process, so the three refused addresses left the channel without
    // a console.
    EXPECT_EQ(channel.SentMessages().size(), 1U);

    sgtest::TempDir dir;
    EXPECT_FALSE(SetConsoleAddress("tcp:8.8.8.8:53"));
    // Switches the channel shared by the whole process. Nothing listens on this socket, so the
    // message sent next waits for a console and does not show up in SentMessages.
    ASSERT_TRUE(SetConsoleAddress("unix:" + dir / "none.sock"));
    EXPECT_TRUE(GetMsgTransmitInstance()->SendMsg(kEvent, "{}", "", 2, 0));
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    ASSERT_TRUE(SetConsoleAddress(""));
    EXPECT_TRUE(GetMsgTransmitInstance()->SendMsg(kEvent, "{}", "", 2, 0));
    // The instance lives on after this test, so the message just kept is cleared for whoever uses
    // it next.
    GetMsgTransmitInstance()->ClearSentMessages();
}

}  // namespace
