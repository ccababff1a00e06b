#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

namespace {

using hosttest::WaitUntil;

using hosttest::CallLog;
using hosttest::kWaitLimit;
using zyn::ConsoleChannel;
using zyn::ConsoleMessage;

constexpr char kEvent[] = "T_MSG_QUORVANE_EVENT";
constexpr char kCheck[] = "T_MSG_CHECK";
constexpr char kNetworkNotify[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLinkSource[] = "ConsoleLink";
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::size_t kReadChunk = 4096;

// The console's end of the wire, as a test drives it: one listener, one agent at a time.
class FakeConsole {
public:
    explicit FakeConsole(const std::string& address)
    {
        EXPECT_TRUE(zyn::ParseConsoleAddress(address, m_address)) << address;
        Listen();
    }

    ~FakeConsole()
    {
        CloseAgent();
        if (m_nListener >= 0) {
            close(m_nListener);
        }
    }

    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;

    // The address an agent connects to (with the port a TCP listener got).
    std::string Address() const { return zyn::FormatConsoleAddress(m_bound); }

    void Listen()
    {
        m_nListener = zyn::ListenConsoleSocket(m_address);
        ASSERT_GE(m_nListener, 0) << "console cannot listen";
        ASSERT_TRUE(zyn::BoundConsoleAddress(m_nListener, m_address, m_bound));
    }

    void StopListening()
    {
        close(m_nListener);
        m_nListener = -1;
    }

    bool AcceptAgent()
    {
        pollfd ready{m_nListener, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(kWaitLimit.count())) != 1) {
            return false;
        }
        m_nAgent = zyn::AcceptConsoleSocket(m_nListener);
        return m_nAgent >= 0;
    }

    void CloseAgent()
    {
        if (m_nAgent >= 0) {
            close(m_nAgent);
            m_nAgent = -1;
        }
    }

    bool Send(const ConsoleMessage& message) { return SendRaw(zyn::EncodeConsoleMessage(message)); }

    bool SendRaw(const std::string& bytes)
    {
        return zyn::SendConsoleBytes(m_nAgent, bytes,
                                     static_cast<unsigned int>(kWaitLimit.count()));
    }

    // The next message the agent wrote, within the wait limit.
    bool Receive(ConsoleMessage& message)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (!m_splitter.Next(line)) {
            pollfd ready{m_nAgent, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(kPoll.count())) < 0 ||
                std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            char buffer[kReadChunk];
            const ssize_t got = recv(m_nAgent, buffer, sizeof buffer, 0);
            if (got == 0) {
                return false;
            }
            if (got > 0) {
                m_splitter.Append(buffer, static_cast<std::size_t>(got));
            }
        }
        return zyn::DecodeConsoleMessage(line, message);
    }

private:
    zyn::ConsoleAddress m_address;
    zyn::ConsoleAddress m_bound;
    int m_nListener = -1;
    int m_nAgent = -1;
    zyn::CConsoleLineSplitter m_splitter;
};

class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& message) override { m_log.Add(message); }

    CallLog<std::string> m_log;
};

class RecordingClient : public CIpcClientPriIntf {
public:
    void IpcRecvMsg(const IpcMsgInfo& message) override
    {
        m_log.Add(message.strMsgName + "|" + message.strMsgBody + "|" + message.strSender);
    }

    CallLog<std::string> m_log;
};

// A channel connected to a fake console over a Unix socket in a fresh directory.
class ConsoleTransportThreads : public ::testing::Test {
protected:
    void Connect(FakeConsole& console)
    {
        ASSERT_TRUE(m_channel.UseConsole(console.Address()));
        ASSERT_TRUE(console.AcceptAgent());
        ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
    }

    sgtest::TempDir m_dir;
    std::string m_socket = "unix:" + m_dir / "console.sock";
    CMsgTransmit m_channel;
};

TEST_F(ConsoleTransportThreads, SentMessagesReachTheConsoleOverUnixAndTcpAndAreNotKept)
{
    for (const std::string& address : {m_socket, std::string("tcp:127.0.0.1:0")}) {
        FakeConsole console(address);
        Connect(console);

        EXPECT_TRUE(m_channel.SendMsg(kEvent, "{\n \"type\" : \"kill\"\n}\n", "trace-1", 2, 0))
            << address;

        ConsoleMessage received;
        ASSERT_TRUE(console.Receive(received)) << address;
        EXPECT_EQ(received.name, kEvent);
        EXPECT_EQ(received.body, "{\n \"type\" : \"kill\"\n}\n");
        EXPECT_EQ(received.traceId, "trace-1");
        EXPECT_EQ(received.channel, ConsoleChannel::SERVER);
        EXPECT_TRUE(m_channel.SentMessages().empty()) << address;
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
    }
}

TEST_F(ConsoleTransportThreads, WithoutAConsoleAMessageIsReportedNotSent)
{
    zyn::CLogCapture capture;
    ASSERT_TRUE(m_channel.UseConsole(m_socket));

    EXPECT_FALSE(m_channel.SendMsg(kEvent, "{}", "", 2, 0));
    EXPECT_TRUE(capture.HasLine("MsgTransmit", zyn::ZYN_LOG_ERROR,
                                "message T_MSG_QUORVANE_EVENT not sent"));
    EXPECT_TRUE(m_channel.SentMessages().empty());
}

TEST_F(ConsoleTransportThreads, ServerMessagesReachTheirHandlerOnTheDeliveryThread)
{
    FakeConsole console(m_socket);
    RecordingHandler handler;
    ASSERT_TRUE(m_channel.AddProtocolHandler(kCheck, &handler));
    Connect(console);

    // Garbage between messages costs only its own line.
    ASSERT_TRUE(console.SendRaw("not a message\n{\"name\":7}\n"));
    ASSERT_TRUE(console.Send({kCheck, "{\"check\":\"rtap\"}", "t-9", ConsoleChannel::SERVER}));
    ASSERT_TRUE(console.Send({"T_MSG_NOBODY", "lost", "", ConsoleChannel::SERVER}));
    ASSERT_TRUE(console.Send({kCheck, "second", "", ConsoleChannel::SERVER}));

    ASSERT_TRUE(handler.m_log.WaitForCount(2));
    EXPECT_EQ(handler.m_log.Values(), (std::vector<std::string>{"{\"check\":\"rtap\"}", "second"}));
    EXPECT_NE(handler.m_log.Threads().front(), std::this_thread::get_id());
    m_channel.RemoveProtocolHandler(kCheck, &handler);
}

TEST_F(ConsoleTransportThreads, LocalMessagesArePublishedOnTheHubToItsSubscribers)
{
    CIpc* hub = CSingleton<CIpc>::NewInstance();
    RecordingClient client;
    ASSERT_TRUE(hub->RegVirtualClient(&client));
    ASSERT_TRUE(hub->RegClientMsg(&client, {kNetworkNotify}, {}, true, false));
    RecordingHandler serverSide;
    ASSERT_TRUE(m_channel.AddProtocolHandler(kNetworkNotify, &serverSide));
    FakeConsole console(m_socket);
    Connect(console);

    ASSERT_TRUE(
        console.Send({kNetworkNotify, "{\"network_connect\":0}", "", ConsoleChannel::LOCAL}));

    ASSERT_TRUE(client.m_log.WaitForCount(1));
    EXPECT_EQ(client.m_log.Values(),
              std::vector<std::string>{"T_MSG_IPC_NETWORK_NOTIFY|{\"network_connect\":0}|console"});
    ASSERT_TRUE(m_channel.WaitIdle(1000));
    EXPECT_EQ(serverSide.m_log.Count(), 0U);
    hub->UnRegVirtualClient(&client);
    m_channel.RemoveProtocolHandler(kNetworkNotify, &serverSide);
    CSingleton<CIpc>::RemoveInstance();
}

TEST_F(ConsoleTransportThreads, LocalMessageWithoutAHubIsDroppedWithALogLine)
{
    zyn::CLogCapture capture;
    FakeConsole console(m_socket);
    Connect(console);

    ASSERT_TRUE(console.Send({"T_MSG_LOGIN_RSP", "{}", "", ConsoleChannel::LOCAL}));

    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine("MsgTransmit", zyn::ZYN_LOG_ERROR,
                               "local message T_MSG_LOGIN_RSP dropped: no hub");
    }));
}

TEST_F(ConsoleTransportThreads, ARestartedConsoleIsFoundAgainAndSendsFailOnlyWhileItIsDown)
{
    FakeConsole console(m_socket);
    Connect(console);
    ASSERT_TRUE(m_channel.SendMsg(kEvent, "before", "", 2, 0));
    ConsoleMessage received;
    ASSERT_TRUE(console.Receive(received));

    console.CloseAgent();
    console.StopListening();
    ASSERT_TRUE(WaitUntil([&] { return !m_channel.IsConsoleConnected(); }));
    EXPECT_FALSE(m_channel.SendMsg(kEvent, "while down", "", 2, 0));

    console.Listen();
    ASSERT_TRUE(console.AcceptAgent());
    ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
    EXPECT_TRUE(m_channel.SendMsg(kEvent, "after", "", 2, 0));
    ASSERT_TRUE(console.Receive(received));
    EXPECT_EQ(received.body, "after");
}

TEST_F(ConsoleTransportThreads, AConsoleThatStopsReadingFailsTheSendWithinItsBound)
{
    zyn::CLogCapture capture;
    FakeConsole console(m_socket);
    Connect(console);
    const std::string large(1 << 20, 'x');

    bool refused = false;
    const auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 64 && !refused; ++attempt) {
        refused = !m_channel.SendMsg(kEvent, large, "", 2, 0);
    }

    EXPECT_TRUE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The half-written line is never continued: the link starts a new connection.
    EXPECT_TRUE(
        WaitUntil([&] { return capture.HasLine(kLinkSource, zyn::ZYN_LOG_INFO, "went away"); }));
}

TEST_F(ConsoleTransportThreads, AnEndlessLineFromTheConsoleDropsTheConnection)
{
    zyn::CLogCapture capture;
    FakeConsole console(m_socket);
    Connect(console);
    const std::string chunk(1 << 20, 'z');

    for (int sent = 0; sent < 5 && console.SendRaw(chunk); ++sent) {
    }

    EXPECT_TRUE(WaitUntil(
        [&] { return capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR, "console line too long"); }));
}

TEST(ConsoleTransport, RefusedAddressesChangeNothingAndTheProcessChannelCanBeSwitchedBack)
{
    CMsgTransmit channel;
    for (const char* address : {"tcp:192.168.1.1:80", "console", "tcp:127.0.0.1:99999"}) {
        EXPECT_FALSE(channel.UseConsole(address)) << address;
    }
    channel.SetSendResult(true);
    EXPECT_TRUE(channel.SendMsg(kEvent, "kept", "", 2, 0));
    EXPECT_EQ(channel.SentMessages().size(), 1U);

    sgtest::TempDir dir;
    EXPECT_FALSE(SetConsoleAddress("tcp:8.8.8.8:53"));
    ASSERT_TRUE(SetConsoleAddress("unix:" + dir / "none.sock"));
    EXPECT_FALSE(GetMsgTransmitInstance()->SendMsg(kEvent, "{}", "", 2, 0));
    ASSERT_TRUE(SetConsoleAddress(""));
    EXPECT_TRUE(GetMsgTransmitInstance()->SendMsg(kEvent, "{}", "", 2, 0));
    GetMsgTransmitInstance()->ClearSentMessages();
}

}  // namespace
