/*
 * Tests the message channel in both directions. Incoming messages are delivered by name to one
 * registered handler on a separate delivery thread; outgoing ones are recorded and answered with a
 * result the test sets. Handlers are held by pointer, so a test removes its handler, or lets it
 * remove itself, before it goes out of scope. Waits on a count, a gate or an idle channel order
 * the test's thread against the delivery thread.
 */
#include "MsgTransmit.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "HostTestControl.h"
#include "Rendezvous.h"

namespace {

using hosttest::CallLog;
using hosttest::Gate;
using hosttest::kWaitLimit;

constexpr unsigned int kIdleLimitMs = 5000;
// Meant to run out while a delivery is stuck, unlike kIdleLimitMs, which is an upper bound for
// waits that should succeed.
constexpr unsigned int kShortIdleMs = 20;
constexpr std::chrono::milliseconds kStillBlocked{50};
constexpr char kName[] = "T_MSG_CHECK";
constexpr char kOtherName[] = "T_MSG_PUSH_CLIENT_CONF";

class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& message) override { m_log.Add(message); }

    CallLog<std::string> m_log;
};

// Blocks inside the delivery until the test opens its gate.
class BlockingHandler : public IProtocolHandler {
public:
    void handler(const std::string& /*message*/) override { m_gate.Pass(); }

    Gate m_gate;
};

// Unregisters itself from inside its first delivery.
class SelfRemovingHandler : public IProtocolHandler {
public:
    explicit SelfRemovingHandler(CMsgTransmit& channel) : m_channel(channel) {}

    void handler(const std::string& message) override
    {
        m_log.Add(message);
        // Called on the delivery thread in the middle of a delivery. Removal normally waits for
        // the delivery in flight, which here would mean waiting for itself.
        m_channel.RemoveProtocolHandler(kName, this);
    }

    // Held by reference, so the channel must outlive the deliveries to this handler; the test
    // declares the channel first for that order of destruction.
    CMsgTransmit& m_channel;
    CallLog<std::string> m_log;
};

TEST(MsgTransmitThreads, HandlerRunsOnTheDeliveryThreadNotTheCaller)
{
    CMsgTransmit channel;
    RecordingHandler handler;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));

    channel.Deliver(kName, "body");

    ASSERT_TRUE(handler.m_log.WaitForCount(1));
    EXPECT_EQ(handler.m_log.Values(), std::vector<std::string>{"body"});
    EXPECT_NE(handler.m_log.Threads().front(), std::this_thread::get_id());
    // Locals are destroyed in reverse order, so the handler would go before the channel and leave
    // it with a dangling pointer.
    channel.RemoveProtocolHandler(kName, &handler);
}

TEST(MsgTransmitThreads, EachMessageReachesOnlyTheHandlerOfItsNameAndUnknownNamesAreDropped)
{
    CMsgTransmit channel;
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &first));
    ASSERT_TRUE(channel.AddProtocolHandler(kOtherName, &second));
    // Expected split: the first handler gets "1" and "3" in that order, the second gets "2", and
    // "lost" reaches neither.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {kName, "1"}, {kOtherName, "2"}, {"T_MSG_UNKNOWN", "lost"}, {kName, "3"}};

    for (const auto& [name, body] : messages) {
        channel.Deliver(name, body);
    }

    ASSERT_TRUE(channel.WaitIdle(kIdleLimitMs));
    EXPECT_EQ(first.m_log.Values(), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(second.m_log.Values(), std::vector<std::string>{"2"});
    // One delivery thread serves both names.
    EXPECT_EQ(first.m_log.Threads().front(), second.m_log.Threads().front());
    channel.RemoveProtocolHandler(kName, &first);
    channel.RemoveProtocolHandler(kOtherName, &second);
}

TEST(MsgTransmit, RegistrationIsRefusedForTakenRefusedOrEmptyNamesAndNullHandlers)
{
    RecordingHandler handler;
    RecordingHandler other;
    struct Case {
        const char* what;
        std::string name;
        IProtocolHandler* handler;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"free name", kOtherName, &handler, true},          {"name taken", kName, &other, false},
        {"refused name", "T_MSG_REFUSED", &handler, false}, {"empty name", "", &handler, false},
        {"null handler", "T_MSG_NULL", nullptr, false},
    };
    for (const Case& testCase : cases) {
        // A fresh channel for each row keeps one row's registration from affecting the next.
        CMsgTransmit channel;
        ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));
        // Makes this one name fail although it is free and the handler is valid, as the "refused
        // name" row expects.
        channel.RefuseRegistration("T_MSG_REFUSED");
        EXPECT_EQ(channel.AddProtocolHandler(testCase.name, testCase.handler), testCase.expected)
            << testCase.what;
        // A refused call must leave no handler behind. The taken name is the exception: it still
        // has the handler registered above.
        EXPECT_EQ(channel.HasHandler(testCase.name), testCase.expected || testCase.name == kName)
            << testCase.what;
    }
}

TEST(MsgTransmitThreads, RemovedHandlerIsNeverCalledAgain)
{
    CMsgTransmit channel;
    RecordingHandler handler;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));
    channel.Deliver(kName, "before");
    ASSERT_TRUE(handler.m_log.WaitForCount(1));

    // The first delivery has been recorded by now, so the test covers removal between two
    // deliveries; removal during one has its own test.
    channel.RemoveProtocolHandler(kName, &handler);
    channel.Deliver(kName, "after");

    // Idle means that "after" has been dealt with, so its absence from the log is a real result
    // and not just a matter of timing.
    ASSERT_TRUE(channel.WaitIdle(kIdleLimitMs));
    EXPECT_FALSE(channel.HasHandler(kName));
    EXPECT_EQ(handler.m_log.Values(), std::vector<std::string>{"before"});
}

TEST(MsgTransmitThreads, RemovingWithAnotherHandlerKeepsTheRegistration)
{
    CMsgTransmit channel;
    RecordingHandler registered;
    RecordingHandler stranger;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &registered));

    // Removal needs both the name and the registered handler to match; a different pointer leaves
    // the entry in place.
    channel.RemoveProtocolHandler(kName, &stranger);
    channel.Deliver(kName, "still here");

    ASSERT_TRUE(registered.m_log.WaitForCount(1));
    EXPECT_TRUE(channel.HasHandler(kName));
    channel.RemoveProtocolHandler(kName, &registered);
}

TEST(MsgTransmitThreads, RemoveWaitsForTheDeliveryInFlight)
{
    CMsgTransmit channel;
    BlockingHandler handler;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));
    channel.Deliver(kName, "slow");
    ASSERT_TRUE(handler.m_gate.WaitEntered());

    // Removal is expected to block, so it runs on its own thread. Left() is sampled right after it
    // returns and tells whether the handler had already come out of the gate.
    std::future<bool> removed = std::async(std::launch::async, [&] {
        channel.RemoveProtocolHandler(kName, &handler);
        return handler.m_gate.Left();
    });

    // A fatal assertion here would leave the test with the gate still closed, and the destructor
    // of a std::async future waits for its task, which is blocked on that gate.
    EXPECT_EQ(removed.wait_for(kStillBlocked), std::future_status::timeout);
    handler.m_gate.Open();
    ASSERT_EQ(removed.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(removed.get());
}

TEST(MsgTransmitThreads, HandlerCanRemoveItselfDuringItsDelivery)
{
    CMsgTransmit channel;
    SelfRemovingHandler handler(channel);
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));

    channel.Deliver(kName, "first");
    // Depending on timing, this one is queued before or after the handler removes itself; it must
    // be dropped in both cases.
    channel.Deliver(kName, "second");

    ASSERT_TRUE(channel.WaitIdle(kIdleLimitMs));
    EXPECT_EQ(handler.m_log.Values(), std::vector<std::string>{"first"});
    EXPECT_FALSE(channel.HasHandler(kName));
}

TEST(MsgTransmitThreads, WaitIdleGivesUpWhileADeliveryIsStuck)
{
    CMsgTransmit channel;
    BlockingHandler handler;
    ASSERT_TRUE(channel.AddProtocolHandler(kName, &handler));
    channel.Deliver(kName, "stuck");
    ASSERT_TRUE(handler.m_gate.WaitEntered());

    // The handler is known to be inside the gate, so the channel cannot become idle within the 20
    // ms.
    EXPECT_FALSE(channel.WaitIdle(kShortIdleMs));
    handler.m_gate.Open();
    // The same call now succeeds, so the earlier false came from the stuck delivery and was not a
    // lasting state.
    EXPECT_TRUE(channel.WaitIdle(kIdleLimitMs));
    channel.RemoveProtocolHandler(kName, &handler);
}

TEST(MsgTransmit, SendMsgRecordsEveryCallInOrderAndAnswersTheConfiguredResult)
{
    CMsgTransmit channel;
    struct Case {
        bool accepted;
        SentMsgRecord message;
    };
    // Payload, trace id, priority and flags vary between the rows, so a dropped or swapped field
    // shows. The second row is answered with false but must still be recorded, which makes three
    // records.
    const std::vector<Case> cases = {
        {true, {"T_MSG_QUORVANE_EVENT", "{\"a\":1}", "", 2, 0}},
        {false, {"T_MSG_CHECK_RSP", "{}", "trace-7", 2, 0}},
        {true, {"T_MSG_QUORVANE_APPERROR", "", "", 5, 9}},
    };

    for (const Case& testCase : cases) {
        channel.SetSendResult(testCase.accepted);
        const SentMsgRecord& message = testCase.message;
        EXPECT_EQ(channel.SendMsg(message.name, message.payload, message.traceId, message.priority,
                                  message.flags),
                  testCase.accepted)
            << message.name;
    }

    const std::vector<SentMsgRecord> sent = channel.SentMessages();
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const SentMsgRecord& expected = cases[index].message;
        EXPECT_EQ(sent[index].name, expected.name);
        EXPECT_EQ(sent[index].payload, expected.payload);
        EXPECT_EQ(sent[index].traceId, expected.traceId);
        EXPECT_EQ(sent[index].priority, expected.priority);
        EXPECT_EQ(sent[index].flags, expected.flags);
    }
    channel.ClearSentMessages();
    EXPECT_TRUE(channel.SentMessages().empty());
}

TEST(MsgTransmit, ProcessChannelIsOneObjectAndAbsentWhileSwitchedOff)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(GetMsgTransmitInstance(), channel);

    // The switch acts on the whole process, so it has to be turned back on before the test ends.
    // Afterwards the same address must come back as before.
    zyn::test::SetMsgTransmitAvailable(false);
    EXPECT_EQ(GetMsgTransmitInstance(), nullptr);
    zyn::test::SetMsgTransmitAvailable(true);
    EXPECT_EQ(GetMsgTransmitInstance(), channel);
}

}  // namespace
