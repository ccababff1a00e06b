/*
 * Checks how health values and counters become one JSON body, and that forwarding polls the
 * registered sources only when a console is connected. The first tests call HealthBody() directly
 * with maps; the later ones register CountingHealthSource objects and go through ForwardHealth().
 * The message channel and the source registry are shared by the whole process, so tests clear or
 * undo what they set.
 */
#include "HealthReport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <string>

#include "ConsoleProtocol.h"
#include "MsgTransmit.h"
#include "MtIntf.h"
#include "common/Fixture.h"
#include "events/ReportCheck.h"
#include "host/FakeConsole.h"
#include "host/WaitUntil.h"

namespace {

constexpr unsigned int kPatienceMs = 10000;

// A health source as the module's guard object is one: it adds its pairs on every poll.
class CountingHealthSource final : public IMtInfo {
public:
    using Values = std::map<std::string, std::string>;

    explicit CountingHealthSource(Values values) : m_values(std::move(values))
    {
        // The registry holds this pointer until the destructor withdraws it. Copying is deleted
        // because a copy would never have been registered, yet would unregister itself.
        CMtIntf::RegMtInfoCallback(this);
    }
    ~CountingHealthSource() { CMtIntf::UnRegMtInfoCallback(this); }

    CountingHealthSource(const CountingHealthSource&) = delete;
    CountingHealthSource& operator=(const CountingHealthSource&) = delete;

    bool GetExceptionInfo(std::map<std::string, std::string>& info) override
    {
        ++m_nPolls;
        // insert leaves keys that are already present alone, so when two sources use one key, the
        // value added first stays.
        info.insert(m_values.begin(), m_values.end());
        return true;
    }

    int Polls() const { return m_nPolls.load(); }

private:
    Values m_values;
    std::atomic<int> m_nPolls{0};
};

TEST(HealthReport, TheBodyIsOneObjectOfTextValues)
{
    const std::map<std::string, std::string> values = {
        {"self_guard_state", "0"},
        {"self_guard_thread_hang", "1"},
        {"quoted \"key\"", "line\nfeed"},
    };
    const Json::Value body = sgtest::ParseJson(agent::HealthBody(values, {}));
    ASSERT_TRUE(body.isObject());
    // The size check catches extra members, such as a counters object added although no counters
    // were given.
    ASSERT_EQ(body.size(), values.size());
    for (const auto& [key, value] : values) {
        ASSERT_TRUE(body[key].isString()) << key;
        EXPECT_EQ(body[key].asString(), value);
    }
    EXPECT_EQ(agent::HealthBody({}, {}), "{}");
}

TEST(HealthReport, EveryRecordedCounterIsShownWithItsLastValueAndHowOftenItCame)
{
    const std::map<std::string, MtCounterTotal> counters = {
        {"handle_driver_event_error", {7, 3}},
        {"panic", {-1, 1}},
    };
    const Json::Value body =
        sgtest::ParseJson(agent::HealthBody({{"self_guard_state", "3"}}, counters));
    EXPECT_EQ(body["self_guard_state"].asString(), "3");
    ASSERT_TRUE(body["counters"].isObject());
    EXPECT_EQ(body["counters"].size(), counters.size());
    for (const auto& [key, total] : counters) {
        EXPECT_EQ(body["counters"][key]["value"].asInt64(), total.lastValue) << key;
        EXPECT_EQ(body["counters"][key]["times"].asUInt64(), total.times) << key;
    }
}

TEST(HealthReport, WithoutAConsoleNothingIsPolledOrKeptInTheChannel)
{
    CountingHealthSource source(CountingHealthSource::Values{{"self_guard_state", "2"}});
    // Earlier tests may have left messages in the shared channel, which would spoil the check that
    // it is empty.
    GetMsgTransmitInstance()->ClearSentMessages();
    EXPECT_FALSE(agent::ForwardHealth());
    EXPECT_EQ(source.Polls(), 0);
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

// The host's console link delivers on its own thread while the test polls and reads.
TEST(HealthForwardThreads, OnePollOfEverySourceReachesTheConsole)
{
    sgtest::TempDir dir;
    hosttest::CFakeConsole peer("unix:" + dir / "console.sock");
    CountingHealthSource guard(CountingHealthSource::Values{{"self_guard_state", "0"}});
    CountingHealthSource other(CountingHealthSource::Values{{"other_value", "7"}});
    // As the guard thread records a report it could not send.
    CMtIntf::AddExceptonInfo("handle_driver_event_error", 2, false, true);
    // The same key again with another value: the body must show the last value, 5, and 2
    // occurrences, not the sum 7.
    CMtIntf::AddExceptonInfo("handle_driver_event_error", 5, false, true);
    ASSERT_TRUE(SetConsoleAddress(peer.Address()));
    ASSERT_TRUE(peer.AcceptAgent(kPatienceMs)) << peer.Refusal();
    // The peer having accepted does not mean that the link's own thread has noted the connection
    // yet, and ForwardHealth() may still refuse until it has.
    ASSERT_TRUE(hosttest::WaitUntil([] { return GetMsgTransmitInstance()->IsConsoleConnected(); }));

    EXPECT_TRUE(agent::ForwardHealth());
    zyn::ConsoleMessage message;
    ASSERT_TRUE(peer.WaitForMessage(console::kAgentHealthMsg, message, kPatienceMs));
    EXPECT_EQ(message.channel, zyn::ConsoleChannel::SERVER);
    const Json::Value body = sgtest::ParseJson(message.body);
    EXPECT_EQ(body["self_guard_state"].asString(), "0");
    EXPECT_EQ(body["other_value"].asString(), "7");
    EXPECT_EQ(body["counters"]["handle_driver_event_error"]["value"].asInt64(), 5);
    EXPECT_EQ(body["counters"]["handle_driver_event_error"]["times"].asUInt64(), 2U);
    // Exactly one poll for one forward: a second would mean that a source is asked more often than
    // a report is sent.
    EXPECT_EQ(guard.Polls(), 1);
    EXPECT_EQ(other.Polls(), 1);
    // Clears the address in the shared channel, so later tests do not inherit a link to a peer
    // that is gone.
    EXPECT_TRUE(SetConsoleAddress(std::string()));
}

}  // namespace
