#include "ConsoleServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleClient.h"
#include "ConsoleCommands.h"
#include "ConsoleSocket.h"
#include "MsgTransmit.h"
#include "common/Fixture.h"
#include "common/Stranger.h"
#include "host/TlsFiles.h"
#include "host/WaitUntil.h"
#include "platform/ProcessRun.h"

namespace {

using hosttest::WaitUntil;

constexpr char kNoAgent[] = "error: no agent connected\n";
constexpr char kCheckMsg[] = "T_MSG_CHECK";
constexpr int kPeerPatienceMs = 5000;
constexpr int kStrangerNotConnected = 101;
constexpr ssize_t kMostBytesCounted = 100;
constexpr mode_t kTraversableMode = 0711;
constexpr mode_t kOpenSocketMode = 0666;

class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.push_back(message);
    }

    std::vector<std::string> Bodies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

// A console serving on Unix sockets in a fresh directory, on a thread of its own, with an
// agent's channel to connect to it.
class ConsoleServerThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        Serve("unix:" + m_dir / "agents.sock", "unix:" + m_dir / "control.sock");
    }

    void Serve(const std::string& listen, const std::string& control,
               const zyn::ConsoleCredentials& credentials = zyn::ConsoleCredentials())
    {
        m_pOut = std::fopen((m_dir / "shown.txt").c_str(), "w");
        ASSERT_NE(m_pOut, nullptr);
        console::CConsoleServer::Options options;
        options.listen = listen;
        options.control = control;
        options.record = m_dir / "record.jsonl";
        options.out = m_pOut;
        options.credentials = credentials;
        m_pServer = std::make_unique<console::CConsoleServer>(options);
        std::string error;
        ASSERT_TRUE(m_pServer->Start(error)) << error;
        m_thread = std::thread([this] { m_pServer->Run(); });
    }

    void TearDown() override
    {
        m_channel.UseConsole(std::string());
        if (m_thread.joinable()) {
            m_pServer->RequestStop();
            m_thread.join();
        }
        if (m_pOut != nullptr) {
            std::fclose(m_pOut);
        }
    }

    std::string Ask(const std::string& line,
                    const zyn::ConsoleCredentials& credentials = zyn::ConsoleCredentials())
    {
        std::string reply;
        EXPECT_TRUE(console::AskConsole(m_pServer->ControlAddress(), credentials, line, reply))
            << reply;
        return reply;
    }

    std::string Record() { return sgtest::ReadFile(m_dir / "record.jsonl"); }

    // Stops the console and starts another on the same sockets and record.
    void Restart()
    {
        const std::string listen = m_pServer->AgentAddress();
        const std::string control = m_pServer->ControlAddress();
        m_pServer->RequestStop();
        m_thread.join();
        std::fclose(m_pOut);
        m_pOut = nullptr;
        m_pServer.reset();
        Serve(listen, control);
    }

    static zyn::ConsoleAddress Address(const std::string& text)
    {
        zyn::ConsoleAddress address;
        EXPECT_TRUE(zyn::ParseConsoleAddress(text, address)) << text;
        return address;
    }

    std::string Shown()
    {
        std::fflush(m_pOut);
        return sgtest::ReadFile(m_dir / "shown.txt");
    }

    sgtest::TempDir m_dir;
    std::FILE* m_pOut = nullptr;
    std::unique_ptr<console::CConsoleServer> m_pServer;
    std::thread m_thread;
    CMsgTransmit m_channel;
};

TEST_F(ConsoleServerThreads, CommandsReachTheAgentAndWhatItSendsIsRecordedAndShown)
{
    EXPECT_EQ(Ask("agents"), kNoAgent);
    EXPECT_EQ(Ask("protect on"), kNoAgent);
    RecordingHandler checks;
    ASSERT_TRUE(m_channel.AddProtocolHandler("T_MSG_CHECK", &checks));
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
    ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));

    const std::string reply = Ask("install --no-kernel-gray");
    EXPECT_TRUE(console::IsOkReply(reply)) << reply;
    ASSERT_TRUE(WaitUntil([&] { return checks.Bodies().size() == 1; }));
    EXPECT_NE(checks.Bodies().front().find("\"view_type\":\"--quorvane-config\""),
              std::string::npos);

    const std::string report =
        "{\n   \"dstPath\" : \"/opt/f\",\n   \"kernelMode\" : \"ko\",\n"
        "   \"srcPid\" : 0,\n   \"type\" : \"unlink\"\n}\n";
    ASSERT_TRUE(m_channel.SendMsg("T_MSG_QUORVANE_EVENT", report, "", 2, 0));
    ASSERT_TRUE(
        WaitUntil([&] { return Record().find("T_MSG_QUORVANE_EVENT") != std::string::npos; }));

    const std::string record = Record();
    EXPECT_NE(record.find("\"event\":\"connected\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"direction\":\"out\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"direction\":\"in\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"shown\":\"TAMPER unlink [ko]: an unknown process tried to unlink "
                          "protected file /opt/f\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\"json\":{\"dstPath\":\"/opt/f\""), std::string::npos) << record;
    EXPECT_NE(Shown().find("agent 1  TAMPER unlink"), std::string::npos);
    m_channel.RemoveProtocolHandler("T_MSG_CHECK", &checks);
}

TEST_F(ConsoleServerThreads, AnAgentThatGoesAwayIsRecordedAndQuitStopsTheConsole)
{
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));
    ASSERT_TRUE(m_channel.UseConsole(std::string()));
    ASSERT_TRUE(WaitUntil([&] { return Record().find("disconnected") != std::string::npos; }));
    EXPECT_EQ(Ask("agents"), kNoAgent);
    EXPECT_EQ(Ask("bogus").rfind("error: unknown command bogus", 0), 0U);

    EXPECT_EQ(Ask("quit"), "ok: stopping\n");
    m_thread.join();
}

// Sends as long as the peer reads; a peer that stops reading leaves the rest unsent.
void SendWhileRead(int fd, const std::string& data)
{
    for (std::size_t sent = 0; sent < data.size();) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, kPeerPatienceMs) <= 0 || (ready.revents & POLLOUT) == 0) {
            return;
        }
        const ssize_t wrote = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

// What the peer sends until it closes, within the patience for each part.
std::string ReceiveToEnd(int fd)
{
    std::string received;
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, kPeerPatienceMs) > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// A console started again on the same record goes on with its numbers: the record's sequence,
// the agents and the commands with their task ids.
TEST_F(ConsoleServerThreads, AConsoleStartedAgainGoesOnWithItsRecord)
{
    for (const char* task : {"uninstall as task-1, cmd 1", "uninstall as task-2, cmd 2"}) {
        SCOPED_TRACE(task);
        ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
        ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));
        const std::string reply = Ask("uninstall");
        EXPECT_NE(reply.find(task), std::string::npos) << reply;
        ASSERT_TRUE(m_channel.UseConsole(std::string()));
        ASSERT_TRUE(WaitUntil([&] { return Ask("agents") == kNoAgent; }));
        Restart();
    }
    std::istringstream record(Record());
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    unsigned long long seq = 0;
    std::vector<int> connected;
    for (std::string text; std::getline(record, text);) {
        Json::Value line;
        std::string errors;
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &line, &errors)) << text;
        EXPECT_EQ(line["seq"].asUInt64(), ++seq) << text;
        if (line["event"] == "connected") {
            connected.push_back(line["agent"].asInt());
        }
    }
    EXPECT_EQ(connected, (std::vector<int>{1, 2}));
}

// An agent's end of the wire on the console's Unix socket, as bare as it gets.
class RawAgent {
public:
    explicit RawAgent(const std::string& address)
    {
        zyn::ConsoleAddress parsed;
        EXPECT_TRUE(zyn::ParseConsoleAddress(address, parsed)) << address;
        m_nFd = zyn::ConnectConsoleSocket(parsed, kPeerPatienceMs);
        EXPECT_GE(m_nFd, 0) << address;
    }
    ~RawAgent() { close(m_nFd); }

    RawAgent(const RawAgent&) = delete;
    RawAgent& operator=(const RawAgent&) = delete;

    void Send(const char* body, const zyn::ConsoleNumber& number)
    {
        SendWhileRead(m_nFd,
                      zyn::EncodeConsoleMessage(
                          {"T_MSG_QUORVANE_EVENT", body, "", zyn::ConsoleChannel::SERVER}, number));
    }

    // The next acknowledgement the console wrote; unnumbered when none came in time.
    zyn::ConsoleNumber NextAck()
    {
        std::string line;
        char buffer[256];
        pollfd ready{m_nFd, POLLIN, 0};
        while (!m_splitter.Next(line) && poll(&ready, 1, kPeerPatienceMs) > 0) {
            const ssize_t got = recv(m_nFd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return {};
            }
            m_splitter.Append(buffer, static_cast<std::size_t>(got));
        }
        zyn::ConsoleMessage message;
        zyn::ConsoleNumber number;
        if (!zyn::DecodeConsoleMessage(line, message, number) ||
            message.name != zyn::kConsoleAckMsg) {
            return {};
        }
        return number;
    }

private:
    int m_nFd = -1;
    zyn::CConsoleLineSplitter m_splitter;
};

// What an agent sends again after a reconnect, also to a console started again on its record,
// is recorded once and acknowledged; the same numbers of another origin are another agent's.
TEST_F(ConsoleServerThreads, AMessageSentAgainIsRecordedOnceAndEveryOneIsAcknowledged)
{
    const std::string ours = "0123456789abcdef0123456789abcdef";
    const std::string theirs = "fedcba9876543210fedcba9876543210";
    {
        RawAgent agent(m_pServer->AgentAddress());
        agent.Send("one", {ours, 1});
        agent.Send("two", {ours, 2});
        zyn::ConsoleNumber ack = agent.NextAck();
        if (ack.seq == 1) {
            ack = agent.NextAck();
        }
        EXPECT_EQ(ack.origin, ours);
        EXPECT_EQ(ack.seq, 2U);
    }
    Restart();
    RawAgent agent(m_pServer->AgentAddress());
    struct Sent {
        const char* body;
        zyn::ConsoleNumber number;
        zyn::ConsoleNumber ack;
    };
    const Sent sent[] = {
        {"one", {ours, 1}, {ours, 2}},   {"two", {ours, 2}, {ours, 2}},
        {"three", {ours, 3}, {ours, 3}}, {"theirs", {theirs, 1}, {theirs, 1}},
        {"unnumbered", {}, {}},
    };
    for (const Sent& message : sent) {
        SCOPED_TRACE(message.body);
        agent.Send(message.body, message.number);
        if (message.ack.seq != 0) {
            const zyn::ConsoleNumber ack = agent.NextAck();
            EXPECT_EQ(ack.origin, message.ack.origin);
            EXPECT_EQ(ack.seq, message.ack.seq);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return Record().find("unnumbered") != std::string::npos; }));
    std::istringstream record(Record());
    std::vector<std::string> bodies;
    for (std::string text; std::getline(record, text);) {
        Json::Value line;
        ASSERT_TRUE(Json::Reader().parse(text, line)) << text;
        if (line["direction"] == "in") {
            bodies.push_back(line["body"].asString());
        }
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three", "theirs", "unnumbered"}));
}

// A line longer than a command may be is answered, by the client before it sends and by the
// console for a client that sent it anyway, also one past the wire's own bound.
TEST_F(ConsoleServerThreads, AnOversizedCommandLineGetsAReplySayingSo)
{
    const std::string refusal =
        "error: the command line is longer than the 65536 bytes a command may have; nothing was "
        "sent";
    EXPECT_EQ(Ask(std::string(console::kMaxCommandBytes + 1, 'x')), refusal);
    // The second line the console stops reading at the wire's bound, long before its end.
    for (const std::size_t size : {console::kMaxCommandBytes + 1, 2 * zyn::kConsoleMaxLineBytes}) {
        SCOPED_TRACE(size);
        const int fd = zyn::ConnectConsoleSocket(Address(m_pServer->ControlAddress()), 2000);
        ASSERT_GE(fd, 0);
        SendWhileRead(fd, std::string(size, 'x') + "\n");
        EXPECT_EQ(ReceiveToEnd(fd), refusal + "\n");
        close(fd);
    }
    EXPECT_EQ(Ask("agents"), kNoAgent) << "the console goes on";
}

// Standard input of this test process becomes a pipe for the object's life.
class PipedInput {
public:
    PipedInput()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        m_nSaved = dup(STDIN_FILENO);
        EXPECT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
        close(ends[0]);
        m_nWriter = ends[1];
        // Only the writer's end: the console reads its input as a terminal's, blocking.
        EXPECT_EQ(fcntl(m_nWriter, F_SETFL, O_NONBLOCK), 0);
    }
    ~PipedInput()
    {
        End();
        dup2(m_nSaved, STDIN_FILENO);
        close(m_nSaved);
    }
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;

    // Waits, within the patience, while the console has not read what came before.
    void Type(const std::string& text) const
    {
        for (std::size_t written = 0; written < text.size();) {
            pollfd ready{m_nWriter, POLLOUT, 0};
            ASSERT_GT(poll(&ready, 1, kPeerPatienceMs), 0) << "the console stopped reading";
            const ssize_t wrote = write(m_nWriter, text.data() + written, text.size() - written);
            ASSERT_TRUE(wrote > 0 || errno == EAGAIN);
            if (wrote < 0) {
                continue;
            }
            written += static_cast<std::size_t>(wrote);
        }
    }
    void End()
    {
        if (m_nWriter >= 0) {
            close(m_nWriter);
            m_nWriter = -1;
        }
    }

private:
    int m_nSaved = -1;
    int m_nWriter = -1;
};

// A line typed at the console that is too long for it is answered and passed over; the console
// goes on with the next line and ends with its input.
TEST(ConsoleServer, AnOversizedLineTypedIsAnsweredAndTheConsoleGoesOn)
{
    sgtest::TempDir dir;
    PipedInput input;
    std::FILE* out = std::fopen((dir / "shown.txt").c_str(), "w");
    ASSERT_NE(out, nullptr);
    console::CConsoleServer::Options options;
    options.listen = "unix:" + dir / "agents.sock";
    options.interactive = true;
    options.out = out;
    console::CConsoleServer server(options);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    std::thread serving([&server] { server.Run(); });
    input.Type(std::string(2 * zyn::kConsoleMaxLineBytes, 'x') + "\nagents\n");
    input.End();
    serving.join();
    std::fclose(out);
    const std::string shown = sgtest::ReadFile(dir / "shown.txt");
    const std::string refusal =
        "error: the command line is longer than the 65536 bytes a command may have; nothing was "
        "sent\n";
    EXPECT_NE(shown.find(refusal + kNoAgent), std::string::npos) << shown.substr(0, 500);
}

// Runs as the stranger: connects to the socket, writes `line` and reads what comes back until
// the console closes. Exits with the number of bytes received (at most 100), or 101 when it
// could not connect. System calls only.
int TalkAsStranger(const sockaddr_un& address, const std::string& line)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return kStrangerNotConnected;
    }
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ssize_t received = 0;
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (received < kMostBytesCounted && poll(&ready, 1, kPeerPatienceMs) > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        received += got;
    }
    return static_cast<int>(received < kMostBytesCounted ? received : kMostBytesCounted);
}

TEST_F(ConsoleServerThreads, AStrangerAsAgentOrControlClientIsRefusedAndSeesNothing)
{
    const std::string why = sgtest::WhyNoStranger();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The file system would keep the stranger out already; opened up, only the console's own
    // check is left.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), kTraversableMode), 0);
    for (const char* name : {"agents.sock", "control.sock"}) {
        ASSERT_EQ(chmod((m_dir / name).c_str(), kOpenSocketMode), 0);
    }
    RecordingHandler checks;
    ASSERT_TRUE(m_channel.AddProtocolHandler(kCheckMsg, &checks));
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));

    struct Case {
        const char* name;
        const char* socket;
        std::string line;
        std::string refused;
    };
    const Case cases[] = {
        {"a fake agent's tamper report", "agents.sock",
         zyn::EncodeConsoleMessage(
             {"T_MSG_QUORVANE_EVENT", "{\"type\":\"unlink\"}", "", zyn::ConsoleChannel::SERVER}),
         "refused an agent: peer uid "},
        {"a control client's uninstall", "control.sock", "uninstall\n",
         "refused a control client: peer uid "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (m_dir / test.socket).c_str());
        sgtest::CStrangerProcess stranger([&](int) { return TalkAsStranger(address, test.line); });
        ASSERT_TRUE(stranger.Started());
        const std::string refusal = test.refused + std::to_string(sgtest::kStrangerUid) + " pid " +
                                    std::to_string(stranger.Pid()) + " is not trusted";
        // Connected, and not one byte back.
        EXPECT_EQ(stranger.Finish(), 0);
        EXPECT_TRUE(WaitUntil([&] { return Shown().find(refusal) != std::string::npos; }))
            << Shown();
    }
    EXPECT_EQ(Ask("agents"), "ok: 1 agent(s) connected\n");
    ASSERT_TRUE(m_channel.WaitIdle(1000));
    EXPECT_TRUE(checks.Bodies().empty());
    const std::string record = Record();
    EXPECT_EQ(record.find("T_MSG_QUORVANE_EVENT"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"agent\":2"), std::string::npos) << record;
    m_channel.RemoveProtocolHandler(kCheckMsg, &checks);
}

// A TLS client with no certificate of its own, as anyone on the machine can make one: the
// application bytes it receives after writing `line`.
std::string TalkWithoutCertificate(const std::string& target, const std::string& caFile,
                                   const std::string& line)
{
    zyn::ConsoleAddress address;
    EXPECT_TRUE(zyn::ParseConsoleAddress(target, address));
    const int fd = zyn::ConnectConsoleSocket(address, kPeerPatienceMs);
    EXPECT_GE(fd, 0);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    SSL_CTX_load_verify_file(context.get(), caFile.c_str());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool written = false;
    while (std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        const int result = written
                               ? SSL_read(ssl.get(), buffer, sizeof buffer)
                               : SSL_write(ssl.get(), line.data(), static_cast<int>(line.size()));
        if (result > 0 && !written) {
            written = true;
            continue;
        }
        if (result > 0) {
            received.append(buffer, static_cast<std::size_t>(result));
            continue;
        }
        const int error = SSL_get_error(ssl.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            break;
        }
        pollfd ready{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&ready, 1, kPeerPatienceMs);
    }
    ERR_clear_error();
    close(fd);
    return received;
}

// What a plain TCP client receives after writing `line`.
std::string TalkPlain(const std::string& target, const std::string& line)
{
    zyn::ConsoleAddress address;
    EXPECT_TRUE(zyn::ParseConsoleAddress(target, address));
    const int fd = zyn::ConnectConsoleSocket(address, kPeerPatienceMs);
    EXPECT_GE(fd, 0);
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string received;
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, kPeerPatienceMs) > 0) {
        char buffer[256];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return received;
}

// A console serving agents and commands over TLS on loopback ports, with the run's authority
// and a stranger's.
class ConsoleTlsServerThreads : public ConsoleServerThreads {
protected:
    void SetUp() override { Serve("tcp:127.0.0.1:0", "tcp:127.0.0.1:0", m_ours.Console()); }

    hosttest::CTlsFiles m_ours{m_dir.Path(), "ours"};
    hosttest::CTlsFiles m_theirs{m_dir.Path(), "theirs"};
};

TEST_F(ConsoleTlsServerThreads, AgentsAndControlClientsWithTheRunsCertificatesAreServed)
{
    RecordingHandler checks;
    ASSERT_TRUE(m_channel.AddProtocolHandler(kCheckMsg, &checks));
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress(), m_ours.Client()));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents", m_ours.Client())); }));

    EXPECT_TRUE(console::IsOkReply(Ask("install", m_ours.Client())));
    ASSERT_TRUE(WaitUntil([&] { return checks.Bodies().size() == 1; }));
    ASSERT_TRUE(m_channel.SendMsg("T_MSG_QUORVANE_EVENT", "{\"type\":\"kill\"}", "", 2, 0));
    EXPECT_TRUE(
        WaitUntil([&] { return Record().find("T_MSG_QUORVANE_EVENT") != std::string::npos; }));
    m_channel.RemoveProtocolHandler(kCheckMsg, &checks);
}

TEST_F(ConsoleTlsServerThreads, PlainUncertifiedAndForeignClientsAreRefusedAndSeeNoReply)
{
    const zyn::ConsoleCredentials foreign = {
        m_ours.Client().caFile, m_theirs.Client().certFile, m_theirs.Client().keyFile, {}};
    const std::string agentLine = zyn::EncodeConsoleMessage(
        {"T_MSG_QUORVANE_EVENT", "{\"type\":\"unlink\"}", "", zyn::ConsoleChannel::SERVER});
    struct Case {
        const char* name;
        std::function<std::string()> talk;
        std::string refused;
    };
    const Case cases[] = {
        {"a plain agent", [&] { return TalkPlain(m_pServer->AgentAddress(), agentLine); },
         "refused an agent: peer tcp:127.0.0.1:"},
        {"a plain control client",
         [&] { return TalkPlain(m_pServer->ControlAddress(), "uninstall\n"); },
         "refused a control client: peer tcp:127.0.0.1:"},
        {"an agent without a certificate",
         [&] {
             return TalkWithoutCertificate(m_pServer->AgentAddress(), m_ours.Client().caFile,
                                           agentLine);
         },
         "refused an agent: peer tcp:127.0.0.1:"},
        {"a control client without a certificate",
         [&] {
             return TalkWithoutCertificate(m_pServer->ControlAddress(), m_ours.Client().caFile,
                                           "uninstall\n");
         },
         "refused a control client: peer tcp:127.0.0.1:"},
        {"a control client of another authority",
         [&] {
             std::string reply;
             EXPECT_FALSE(
                 console::AskConsole(m_pServer->ControlAddress(), foreign, "uninstall", reply));
             return reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0 ? reply
                                                                              : std::string();
         },
         "refused a control client: peer tcp:127.0.0.1:"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::size_t shownBefore = Shown().size();
        EXPECT_EQ(test.talk(), "");
        EXPECT_TRUE(WaitUntil([&] {
            return Shown().find(test.refused, shownBefore) != std::string::npos;
        })) << Shown();
    }
    // An agent of another authority is turned away the same way, however often it comes back.
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress(), foreign));
    EXPECT_TRUE(WaitUntil([&] {
        return Shown().find("refused an agent: peer tcp:127.0.0.1:") != std::string::npos &&
               Shown().find("certificate") != std::string::npos;
    })) << Shown();
    ASSERT_TRUE(m_channel.UseConsole(std::string()));
    EXPECT_EQ(Ask("agents", m_ours.Client()), kNoAgent);
    const std::string record = Record();
    EXPECT_EQ(record.find("connected"), std::string::npos) << record;
    EXPECT_EQ(record.find("T_MSG_QUORVANE_EVENT"), std::string::npos) << record;
}

TEST(ConsoleServer, RefusesAddressesItCannotServeAndARecordItCannotWrite)
{
    sgtest::TempDir dir;
    sgtest::MakeDirs(dir / "shared");
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0755), 0);
    struct Case {
        std::string listen;
        std::string control;
        std::string record;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"tcp:10.1.2.3:7400", "", "", "not a console address"},
        {"unix:" + dir / "a.sock", "", dir / "missing/record.jsonl", "cannot open the record"},
        {"tcp:127.0.0.1:0", "", "", "plain TCP is refused"},
        {"unix:" + dir / "a.sock", "tcp:127.0.0.1:0", "", "plain TCP is refused"},
        {"unix:" + dir / "shared/a.sock", "", "", "its directory must belong to uid"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.listen + " " + testCase.control);
        console::CConsoleServer::Options options;
        options.listen = testCase.listen;
        options.control = testCase.control;
        options.record = testCase.record;
        console::CConsoleServer server(options);
        std::string error;
        EXPECT_FALSE(server.Start(error));
        EXPECT_NE(error.find(testCase.said), std::string::npos) << error;
    }
    std::string reply;
    EXPECT_FALSE(console::AskConsole("unix:" + dir / "nobody.sock", {}, "agents", reply));
    EXPECT_NE(reply.find("no console at"), std::string::npos);
}

TEST(ConsoleServer, TheProgramsDirectoryAndSocketsArePrivateUnderAnOpenUmask)
{
    sgtest::TempDir dir;
    const std::string sockets = dir / "console";
    const mode_t previous = umask(0);
    sgtest::CChildProcess program(
        {sgtest::BuiltProgram("ostrum-console"), "serve", "--listen",
         "unix:" + sockets + "/agents.sock", "--control", "unix:" + sockets + "/control.sock"},
        {});
    umask(previous);
    ASSERT_TRUE(program.WaitForOutput("listening for agents")) << program.Output();

    struct stat info {};
    ASSERT_EQ(stat(sockets.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    for (const char* name : {"/agents.sock", "/control.sock"}) {
        ASSERT_EQ(lstat((sockets + name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISSOCK(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600U) << name;
    }
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.Wait(), 0) << program.Output();
}

// What `send` exits with: 0 for an "ok" and for the help, whatever it was asked about; 1 for a
// refusal, which names the reason.
TEST(ConsoleServer, SendExitsWithTheOutcomeOfTheCommand)
{
    sgtest::TempDir dir;
    const std::string control = "unix:" + dir / "console/control.sock";
    sgtest::CChildProcess program({sgtest::BuiltProgram("ostrum-console"), "serve", "--listen",
                                   "unix:" + dir / "console/agents.sock", "--control", control},
                                  {});
    ASSERT_TRUE(program.WaitForOutput("listening for agents")) << program.Output();
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string starts;
    };
    const Case cases[] = {
        {{"help"}, 0, "  protect on|off"},
        {{"help", "mode"}, 0, "  mode [N]"},
        {{"help", "teleport"}, 0, "no command teleport; the commands are:"},
        {{"mode", "abc"}, 1, "error: mode takes a number, and abc is none; try help mode"},
        {{"agents"}, 1, "error: no agent connected"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.command.back());
        std::vector<std::string> argv = {sgtest::BuiltProgram("ostrum-console"), "send",
                                         "--control", control};
        argv.insert(argv.end(), test.command.begin(), test.command.end());
        std::string output;
        EXPECT_EQ(sgtest::RunProgram(argv, {}, output), test.status) << output;
        EXPECT_EQ(output.rfind(test.starts, 0), 0u) << output;
        // One line feed ends every reply, the help's too.
        ASSERT_GE(output.size(), 2u);
        EXPECT_EQ(output.back(), '\n');
        EXPECT_NE(output[output.size() - 2], '\n') << output;
    }
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.Wait(), 0) << program.Output();
}

}  // namespace
