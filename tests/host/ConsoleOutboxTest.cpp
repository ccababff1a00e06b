/*
 * Checks that messages for the console survive outages, in order and without repeats, as long as
 * they fit the outbox's bounds. The ConsoleOutboxThreads tests run a real channel against a fake
 * console on a Unix socket, with the spool file in a temporary client directory. The ConsoleOutbox
 * tests drive the outbox alone, without threads, through the cycle the link follows: keep, take
 * the next line, report it written, acknowledge, and rewind for a new connection. A message is let
 * go of when it is acknowledged, not when it is written, and much of what is tested follows from
 * that.
 */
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
#include "LogMessage.h"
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
constexpr char kLinkSource[] = "ConsoleLink";
constexpr unsigned int kPatienceMs = 10000;
// Long enough for a message that was still to come to have come.
constexpr unsigned int kNothingMoreMs = 300;
constexpr int kSenders = 3;
constexpr int kPerSender = 10;
constexpr int kRestarts = 5;

// Round 2, sender 1, index 7 gives "2-1-7". The restart test reads the sender back from between
// the dashes.
std::string Body(int round, int sender, int index)
{
    return std::to_string(round) + "-" + std::to_string(sender) + "-" + std::to_string(index);
}

// An agent's channel with its client directory, and a console on a Unix socket.
class ConsoleOutboxThreads : public ::testing::Test {
protected:
    ConsoleOutboxThreads() { m_paths->SetOstrumClientPath(m_client); }

    // A failed ASSERT here leaves only this helper, not the test that called it. The last wait is
    // needed because the link's own thread marks the channel connected, which may come after the
    // console has accepted.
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
        // Stops at the first wait that runs out, so the result may be shorter than asked for and
        // callers compare it with the full list. A count of zero returns at once without reading.
        while (bodies.size() < count && console.Receive(message, kPatienceMs)) {
            bodies.push_back(message.body);
        }
        return bodies;
    }

    // Throws when the spool file does not exist, so it is for tests that have made the client
    // directory and opened a channel.
    uint64_t SpoolSize() const { return std::filesystem::file_size(m_client + "/outbox.spool"); }

    // The paths below are built from this directory, so it has to be declared first; it is also
    // destroyed last.
    sgtest::TempDir m_dir;
    std::string m_client = m_dir / "client";
    std::string m_socket = "unix:" + m_dir / "console/agents.sock";
    sgtest::ScopedAgentPaths m_paths;
};

// Each round cuts the console off, lets three threads send ten messages each, and brings the
// console back. Five rounds make 150 messages, which must all arrive once.
TEST_F(ConsoleOutboxThreads, WhatSendersSentWhileTheConsoleWasDownArrivesInOrderAcrossRestarts)
{
    sgtest::MakeDirs(m_client);
    CMsgTransmit channel;
    CFakeConsole console(m_socket);
    Connect(channel, console);

    std::vector<std::string> received;
    for (int round = 0; round < kRestarts; ++round) {
        // Both steps are needed: with the listener still open, the agent could connect again at
        // once. The wait that follows makes sure the senders start during the outage.
        console.BreakAgent();
        console.StopListening();
        ASSERT_TRUE(WaitUntil([&] { return !channel.IsConsoleConnected(); }));
        std::vector<std::thread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            // The sender number is captured by value because the loop changes it while the threads
            // run. The rest may go by reference, since the threads are joined before the round
            // ends.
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
    // A set drops repeats, so equal sizes mean that no body came twice.
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
    std::map<int, std::vector<std::string>> bySender;
    for (const std::string& body : received) {
        // For "2-1-7" the text after the first dash is "1-7", and stoi stops at the second dash,
        // giving sender 1.
        bySender[std::stoi(body.substr(body.find('-') + 1))].push_back(body);
    }
    for (int sender = 0; sender < kSenders; ++sender) {
        std::vector<std::string> sent;
        for (int round = 0; round < kRestarts; ++round) {
            for (int index = 0; index < kPerSender; ++index) {
                sent.push_back(Body(round, sender, index));
            }
        }
        // Order is compared per sender only; how the threads' messages interleave within a round
        // is left open.
        EXPECT_EQ(bySender[sender], sent) << "sender " << sender;
    }
    ConsoleMessage more;
    EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.body;
    // A spool of header size holds no records. It is waited for because the last acknowledgements
    // reach the link after the console has handed out the bodies.
    EXPECT_TRUE(WaitUntil([&] { return SpoolSize() == zyn::detail::kSpoolHeaderBytes; }));
}

TEST_F(ConsoleOutboxThreads, PastTheBoundTheOldestAreDroppedAndTheConsoleIsToldHowMany)
{
    // The indexes run from 10 to 17, so each body is 1002 bytes long and the records are of equal
    // size. The "00" in the measured message stands in for those two digits.
    const std::string body(1000, 'b');
    const uint64_t recordBytes = zyn::detail::COutboxSpool::RecordBytes(
        zyn::EncodeConsoleMessage({kEvent, body + "00", "", zyn::ConsoleChannel::SERVER}));
    struct Bound {
        const char* name;
        zyn::OutboxLimits limits;
    };
    // Each case lets one limit bite while the other is far away. Three and a half records leave
    // room for three but not for a fourth, so both cases keep 15, 16 and 17 of the eight messages
    // and drop five.
    const Bound bounds[] = {
        {"by messages", {3, 1ULL << 20}},
        {"by bytes", {100, 3 * recordBytes + recordBytes / 2}},
    };
    sgtest::MakeDirs(m_client);
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.name);
        CMsgTransmit channel;
        channel.SetOutboxLimits(bound.limits);
        // No console exists yet, so all eight messages pile up in the outbox before the first one
        // can leave.
        ASSERT_TRUE(channel.UseConsole(m_socket));
        for (int index = 10; index < 18; ++index) {
            ASSERT_TRUE(channel.SendMsg(kEvent, body + std::to_string(index), "", 2, 0));
        }
        CFakeConsole console(m_socket);
        ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();

        // The count is a message in order with the rest: it comes after what was kept.
        EXPECT_EQ(ReceiveBodies(console, 3),
                  (std::vector<std::string>{body + "15", body + "16", body + "17"}));
        ConsoleMessage report;
        ASSERT_TRUE(console.Receive(report, kPatienceMs));
        EXPECT_EQ(report.name, kAppError);
        Json::Value event;
        ASSERT_TRUE(Json::Reader().parse(report.body, event)) << report.body;
        // The report has exactly these three keys, so a field added to it has to be added here
        // too.
        EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{"info", "level", "subType"}));
        EXPECT_EQ(
            event["info"].asString().rfind("5 messages dropped while the console was away", 0), 0U)
            << event["info"].asString();
        EXPECT_EQ(event["level"].asString(), "error");
        EXPECT_EQ(event["subType"].asString(), "OutboxDropped");
        ConsoleMessage more;
        EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.name;
        // Both cases use the same client directory and address, so this channel lets go of the
        // console before the next one is made.
        ASSERT_TRUE(channel.UseConsole(std::string()));
    }
}

// The 8192-byte body cannot fit in 4096 bytes even with the outbox empty. It has to be turned away
// before older messages are dropped to make room, or "small" would be lost for nothing.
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

// The last character, the line feed that ends a message on the wire, is cut off before decoding.
std::string BodyOfLine(const std::string& line)
{
    ConsoleMessage message;
    EXPECT_TRUE(zyn::DecodeConsoleMessage(line.substr(0, line.size() - 1), message)) << line;
    return message.body;
}

// An outbox on an anonymous spool, as the link's thread drives it.
class ConsoleOutbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto spool = zyn::detail::COutboxSpool::OpenMemory(why);
        ASSERT_NE(spool, nullptr) << why;
        // Room for two messages only, so that a third already pushes out the oldest. The byte
        // limit is far too large to matter here.
        m_pOutbox = std::make_unique<zyn::detail::CConsoleOutbox>(std::move(spool),
                                                                  zyn::OutboxLimits{2, 1ULL << 20});
    }

    void Keep(const char* body)
    {
        // KEPT speaks of the new message alone: it is also the answer when an older one had to be
        // dropped to make room.
        ASSERT_EQ(m_pOutbox->Keep({kEvent, body, "", zyn::ConsoleChannel::SERVER}, false),
                  zyn::detail::CConsoleOutbox::Keeping::KEPT);
    }

    // What the link writes next, each line written whole, until nothing is left.
    std::vector<std::pair<std::string, uint64_t>> WriteAll()
    {
        std::vector<std::pair<std::string, uint64_t>> written;
        std::string line;
        // Each line is reported as written before the next is asked for, which is the order the
        // outbox expects of the link. The numbers are returned with the bodies so that a test can
        // see whether a repeated message kept its own.
        while (m_pOutbox->Next(line)) {
            ConsoleMessage message;
            zyn::ConsoleNumber number;
            EXPECT_TRUE(zyn::DecodeConsoleMessage(line.substr(0, line.size() - 1), message, number))
                << line;
            EXPECT_EQ(number.origin, m_pOutbox->Origin());
            written.emplace_back(message.body, number.seq);
            m_pOutbox->Written();
        }
        return written;
    }

    std::unique_ptr<zyn::detail::CConsoleOutbox> m_pOutbox;
};

using Written = std::vector<std::pair<std::string, uint64_t>>;

// Follows two messages through three connections. HasPending speaks of what is still to be written
// on this connection, so it turns false before anything is acknowledged and true again after a
// rewind.
TEST_F(ConsoleOutbox, WhatWasWrittenAndNotAcknowledgedGoesOutAgainWithItsNumberOnTheNextConnection)
{
    Keep("a");
    Keep("b");
    EXPECT_EQ(WriteAll(), (Written{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(m_pOutbox->HasPending());
    // The console recorded "a" and died before it could say so for "b".
    ASSERT_TRUE(m_pOutbox->Acknowledge(1));
    // A rewind stands for a new connection. "a" was acknowledged and stays gone, while "b" is
    // offered again under number 2, by which the console can recognise a repeat.
    m_pOutbox->Rewind();
    EXPECT_TRUE(m_pOutbox->HasPending());
    EXPECT_EQ(WriteAll(), (Written{{"b", 2}}));
    // A number never handed out changes nothing.
    EXPECT_FALSE(m_pOutbox->Acknowledge(3));
    // Only 1 and 2 were handed out, so the refused 3 must not have released "b", and it goes out
    // once more.
    m_pOutbox->Rewind();
    EXPECT_EQ(WriteAll(), (Written{{"b", 2}}));
    ASSERT_TRUE(m_pOutbox->Acknowledge(2));
    m_pOutbox->Rewind();
    EXPECT_FALSE(m_pOutbox->HasPending());
    EXPECT_EQ(WriteAll(), Written());
    // Numbers go on after everything was acknowledged.
    Keep("c");
    // "c" gets 3 although the outbox was empty. Starting again at 1 would make new messages look
    // like ones already recorded.
    EXPECT_EQ(WriteAll(), (Written{{"c", 3}}));
}

TEST_F(ConsoleOutbox, AMessageDroppedBeforeItsAcknowledgementCountsAsDropped)
{
    Keep("a");
    Keep("b");
    std::string line;
    // Taking the line without calling Written() leaves "a" half way out, the state the link is in
    // while a write is under way.
    ASSERT_TRUE(m_pOutbox->Next(line));
    EXPECT_EQ(BodyOfLine(line), "a");
    // While "a" is on its way, "c" and "d" push "a" and "b" out: the console may never have
    // recorded "a".
    Keep("c");
    Keep("d");
    // The line now reported as written belongs to a message that is already gone. This must
    // neither skip "c" nor take "a" off the count of dropped messages.
    m_pOutbox->Written();

    const Written written = WriteAll();
    // The report comes on top of the two kept messages, although the limit is two. The size is
    // asserted first because the lines below index the third entry.
    ASSERT_EQ(written.size(), 3U);
    EXPECT_EQ(Written(written.begin(), written.begin() + 2), (Written{{"c", 3}, {"d", 4}}));
    Json::Value report;
    ASSERT_TRUE(Json::Reader().parse(written[2].first, report)) << written[2].first;
    EXPECT_EQ(report["info"].asString().rfind("2 messages dropped", 0), 0U) << written[2].first;
    // "a" to "d" took the numbers 1 to 4, so the report, made last, is number 5 and is
    // acknowledged like any message.
    EXPECT_EQ(written[2].second, 5U);
    EXPECT_TRUE(m_pOutbox->Acknowledge(5));
    EXPECT_FALSE(m_pOutbox->HasPending());
}

// A console that took the messages and died before it recorded them gets them again, with
// the same numbers; acknowledgements for another origin or for a number never sent let go of
// nothing.
TEST_F(ConsoleOutboxThreads, AConsoleKilledBeforeItRecordedGetsEveryMessageAgain)
{
    sgtest::MakeDirs(m_client);
    zyn::CLogCapture capture;
    CMsgTransmit channel;
    CFakeConsole console(m_socket);
    // The console takes messages without confirming them, so the acknowledgements the link sees
    // are the wrong ones made by hand below.
    console.SetAcknowledging(false);
    Connect(channel, console);
    std::vector<uint64_t> numbers;
    for (int index = 0; index < 3; ++index) {
        ASSERT_TRUE(channel.SendMsg(kEvent, Body(0, 0, index), "", 2, 0));
        ConsoleMessage message;
        zyn::ConsoleNumber number;
        ASSERT_TRUE(console.Receive(message, number, kPatienceMs));
        EXPECT_EQ(message.body, Body(0, 0, index));
        numbers.push_back(number.seq);
        ConsoleMessage ack;
        ack.name = zyn::kConsoleAckMsg;
        // The first acknowledgement has the right number but a foreign origin. The other two have
        // the right origin but the numbers 102 and 103, which were never sent. Accepting any of
        // them would lose a message after the break.
        ASSERT_TRUE(console.SendRaw(
            zyn::EncodeConsoleMessage(ack, {index == 0 ? "another origin" : number.origin,
                                            index == 0 ? number.seq : number.seq + 100})));
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(WaitUntil([&] {
        return capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR,
                               "console acknowledgement for another origin dropped") &&
               capture.HasLine(kLinkSource, zyn::ZYN_LOG_ERROR,
                               "console acknowledged message 103, which was never sent");
    }));
    console.BreakAgent();

    // Switched on before the agent is accepted again, so that the repeated messages are confirmed
    // and the spool can shrink to its header at the end.
    console.SetAcknowledging(true);
    ASSERT_TRUE(console.AcceptAgent(kPatienceMs)) << console.Refusal();
    EXPECT_EQ(ReceiveBodies(console, 3),
              (std::vector<std::string>{Body(0, 0, 0), Body(0, 0, 1), Body(0, 0, 2)}));
    ConsoleMessage more;
    EXPECT_FALSE(console.Receive(more, kNothingMoreMs)) << more.body;
    EXPECT_TRUE(WaitUntil([&] { return SpoolSize() == zyn::detail::kSpoolHeaderBytes; }));
}

// The agent dies by SIGKILL while its console is away; a torn record may end its spool. The
// next agent delivers what the first kept, once.
TEST_F(ConsoleOutboxThreads, AnAgentKilledDuringTheOutageLeavesItsMessagesToTheNextOne)
{
    sgtest::MakeDirs(m_client);
    // SIGKILL runs no destructors, so the next agent has only what was in the spool when SendMsg
    // returned. If an ASSERT in the child fails, the lambda returns before raise and the exit
    // value no longer matches.
    const int ended = sgtest::RunInChild([&] {
        CMsgTransmit channel;
        ASSERT_TRUE(channel.UseConsole(m_socket));
        for (int index = 0; index < kPerSender; ++index) {
            ASSERT_TRUE(channel.SendMsg(kEvent, Body(0, 0, index), "", 2, 0));
        }
        raise(SIGKILL);
    });
    ASSERT_EQ(ended, -SIGKILL);
    // A record short of its last four bytes, placed after the whole ones, looks like a write cut
    // off by the kill. Its text must never reach the console.
    const std::string torn = zyn::detail::EncodeSpoolRecord(1000, "never sent\n");
    const std::string spool = sgtest::ReadFile(m_client + "/outbox.spool");
    sgtest::WriteFile(m_client + "/outbox.spool", spool + torn.substr(0, torn.size() - 4));

    std::vector<std::string> sent;
    for (int index = 0; index < kPerSender; ++index) {
        sent.push_back(Body(0, 0, index));
    }
    // The first new agent delivers everything. The second one expects nothing, which shows that
    // delivered messages do not stay in the spool for later agents.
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
