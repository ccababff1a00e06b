#include "ConsoleOutbox.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleWire.h"
#include "MsgTransmit.h"
#include "OutboxSpool.h"
#include "WaitUntil.h"
#include "common/ChildProcess.h"
#include "common/Fixture.h"
#include "common/ScopedAgentPaths.h"
#include "host/FakeConsole.h"

namespace {

using hosttest::CFakeConsole;
using hosttest::WaitUntil;
using zyn::ConsoleMessage;

constexpr char kEvent[] = "T_MSG_QUORVANE_EVENT";
constexpr char kAppError[] = "T_MSG_QUORVANE_APPERROR";
constexpr unsigned int kPatienceMs = 10000;
// Long enough for a message that was still to come to have come.
constexpr unsigned int kNothingMoreMs = 300;
constexpr int kSenders = 3;
constexpr int kPerSender = 10;
constexpr int kRestarts = 5;

std::string Body(int round, int sender, int index)
{
    return std::to_string(round) + "-" + std::to_string(sender) + "-" + std::to_string(index);
}

// An agent's channel with its client directory, and a console on a Unix socket.
class ConsoleOutboxThreads : public ::testing::Test {
protected:
    ConsoleOutboxThreads() { m_paths->SetOstrumClientPath(m_client); }

    void Connect(CMsgTransmit& channel, CFakeConsole& console)
    {
        ASSERT_TRUE(channel.UseConsole(m_socket));
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
        ASSERT_TRUE(WaitUntil([&] { return channel.IsConsoleConnected(); }));
    }

    // The bodies of the next `count` messages the console receives.
    static std::vector<std::string> ReceiveBodies(CFakeConsole& console, std::size_t count)
    {
        std::vector<std::string> bodies;
        ConsoleMessage message;
        while (bodies.size() < count && console.Receive(message, kPatienceMs)) {
            bodies.push_back(message.body);
        }
        return bodies;
    }

    uint64_t SpoolSize() const { return std::filesystem::file_size(m_client + "/outbox.spool"); }

    sgtest::TempDir m_dir;
    std::string m_client = m_dir / "client";
    std::string m_socket = "unix:" + m_dir / "console/agents.sock";
    sgtest::ScopedAgentPaths m_paths;
};

TEST_F(ConsoleOutboxThreads, WhatSendersSentWhileTheConsoleWasDownArrivesInOrderAcrossRestarts)
{
    sgtest::MakeDirs(m_client);
    CMsgTransmit channel;
    CFakeConsole console(m_socket);
    Connect(channel, console);

    std::vector<std::string> received;
    for (int round = 0; round < kRestarts; ++round) {
        console.BreakAgent();
        console.StopListening();
        ASSERT_TRUE(WaitUntil([&] { return !channel.IsConsoleConnected(); }));
        std::vector<std::thread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([&, sender] {
                for (int index = 0; index < kPerSender; ++index) {
                    EXPECT_TRUE(channel.SendMsg(kEvent, Body(round, sender, index), "", 2, 0));
                }
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        console.Listen();
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
        const std::vector<std::string> bodies = ReceiveBodies(console, kSenders * kPerSender);
        received.insert(received.end(), bodies.begin(), bodies.end());
    }

    // Once each, and each sender's in the order it sent them, round after round.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kRestarts * kSenders * kPerSender));
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
    std::map<int, std::vector<std::string>> bySender;
    for (const std::string& body : received) {
        bySender[std::stoi(body.substr(body.find('-') + 1))].push_back(body);
    }
    for (int sender = 0; sender < kSenders; ++sender) {
        std::vector<std::string> sent;
        for (int round = 0; round < kRestarts; ++round) {
            for (int index = 0; index < kPerSender; ++index) {
                sent.push_back(Body(round, sender, index));
            }
        }
        EXPECT_EQ(bySender[sender], sent) << "sender " << sender;
    }
    ConsoleMessage more;
    EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.body;
    EXPECT_TRUE(WaitUntil([&] { return SpoolSize() == zyn::detail::kSpoolHeaderBytes; }));
}

TEST_F(ConsoleOutboxThreads, PastTheBoundTheOldestAreDroppedAndTheConsoleIsToldHowMany)
{
    const std::string body(1000, 'b');
    const uint64_t recordBytes = zyn::detail::COutboxSpool::RecordBytes(
        zyn::EncodeConsoleMessage({kEvent, body + "00", "", zyn::ConsoleChannel::SERVER}));
    struct Bound {
        const char* name;
        zyn::OutboxLimits limits;
    };
    const Bound bounds[] = {
        {"by messages", {3, 1ULL << 20}},
        {"by bytes", {100, 3 * recordBytes + recordBytes / 2}},
    };
    sgtest::MakeDirs(m_client);
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.name);
        CMsgTransmit channel;
        channel.SetOutboxLimits(bound.limits);
        ASSERT_TRUE(channel.UseConsole(m_socket));
        for (int index = 10; index < 18; ++index) {
            ASSERT_TRUE(channel.SendMsg(kEvent, body + std::to_string(index), "", 2, 0));
        }
        CFakeConsole console(m_socket);
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();

        ConsoleMessage report;
        ASSERT_TRUE(console.Receive(report, kPatienceMs));
        EXPECT_EQ(report.name, kAppError);
        Json::Value event;
        ASSERT_TRUE(Json::Reader().parse(report.body, event)) << report.body;
        EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{"info", "level", "subType"}));
        EXPECT_EQ(
            event["info"].asString().rfind("5 messages dropped while the console was away", 0), 0U)
            << event["info"].asString();
        EXPECT_EQ(event["level"].asString(), "error");
        EXPECT_EQ(event["subType"].asString(), "OutboxDropped");
        EXPECT_EQ(ReceiveBodies(console, 3),
                  (std::vector<std::string>{body + "15", body + "16", body + "17"}));
        ConsoleMessage more;
        EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.name;
        ASSERT_TRUE(channel.UseConsole(std::string()));
    }
}

TEST_F(ConsoleOutboxThreads, AMessageLargerThanTheBoundIsRefusedAndTakesNothingElse)
{
    CMsgTransmit channel;
    channel.SetOutboxLimits({10, 4096});
    ASSERT_TRUE(channel.UseConsole(m_socket));
    ASSERT_TRUE(channel.SendMsg(kEvent, "small", "", 2, 0));
    EXPECT_FALSE(channel.SendMsg(kEvent, std::string(8192, 'x'), "", 2, 0));

    CFakeConsole console(m_socket);
    ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
    EXPECT_EQ(ReceiveBodies(console, 1), std::vector<std::string>{"small"});
    ConsoleMessage more;
    EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.name;
}

std::string BodyOfLine(const std::string& line)
{
    ConsoleMessage message;
    EXPECT_TRUE(zyn::DecodeConsoleMessage(line.substr(0, line.size() - 1), message)) << line;
    return message.body;
}

TEST(ConsoleOutbox, AMessageDroppedWhileItWasBeingWrittenCountsAsDeliveredNotDropped)
{
    std::string why;
    auto spool = zyn::detail::COutboxSpool::OpenMemory(why);
    ASSERT_NE(spool, nullptr) << why;
    zyn::detail::CConsoleOutbox outbox(std::move(spool), {2, 1ULL << 20});
    const auto keep = [&](const char* body) {
        return outbox.Keep({kEvent, body, "", zyn::ConsoleChannel::SERVER}, false);
    };
    ASSERT_EQ(keep("a"), zyn::detail::CConsoleOutbox::Keeping::KEPT);
    ASSERT_EQ(keep("b"), zyn::detail::CConsoleOutbox::Keeping::KEPT);
    std::string line;
    ASSERT_TRUE(outbox.Next(line));
    EXPECT_EQ(BodyOfLine(line), "a");
    // While "a" is on its way, "c" and "d" push "a" and "b" out.
    ASSERT_EQ(keep("c"), zyn::detail::CConsoleOutbox::Keeping::KEPT);
    ASSERT_EQ(keep("d"), zyn::detail::CConsoleOutbox::Keeping::KEPT);
    outbox.Written();

    std::vector<std::string> bodies;
    while (outbox.Next(line)) {
        bodies.push_back(BodyOfLine(line));
        outbox.Written();
    }
    ASSERT_EQ(bodies.size(), 3U);
    Json::Value report;
    ASSERT_TRUE(Json::Reader().parse(bodies[0], report)) << bodies[0];
    EXPECT_EQ(report["info"].asString().rfind("1 messages dropped", 0), 0U) << bodies[0];
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + 1, bodies.end()),
              (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(outbox.HasPending());
}

// The agent dies by SIGKILL while its console is away; a torn record may end its spool. The
// next agent delivers what the first kept, once.
TEST_F(ConsoleOutboxThreads, AnAgentKilledDuringTheOutageLeavesItsMessagesToTheNextOne)
{
    sgtest::MakeDirs(m_client);
    const int ended = sgtest::RunInChild([&] {
        CMsgTransmit channel;
        ASSERT_TRUE(channel.UseConsole(m_socket));
        for (int index = 0; index < kPerSender; ++index) {
            ASSERT_TRUE(channel.SendMsg(kEvent, Body(0, 0, index), "", 2, 0));
        }
        raise(SIGKILL);
    });
    ASSERT_EQ(ended, -SIGKILL);
    const std::string torn = zyn::detail::EncodeSpoolRecord("never sent\n");
    const std::string spool = sgtest::ReadFile(m_client + "/outbox.spool");
    sgtest::WriteFile(m_client + "/outbox.spool", spool + torn.substr(0, torn.size() - 4));

    std::vector<std::string> sent;
    for (int index = 0; index < kPerSender; ++index) {
        sent.push_back(Body(0, 0, index));
    }
    for (const std::vector<std::string>& expected : {sent, std::vector<std::string>()}) {
        CMsgTransmit channel;
        CFakeConsole console(m_socket);
        Connect(channel, console);
        EXPECT_EQ(ReceiveBodies(console, expected.size()), expected);
        ConsoleMessage more;
        EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.body;
        ASSERT_TRUE(channel.UseConsole(std::string()));
    }
}

}  // namespace
