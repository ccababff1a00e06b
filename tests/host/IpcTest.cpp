/*
 * Drives the message hub through registration, subscription, publishing and unregistration, with
 * small clients that record, block or unregister themselves. A client has to be registered before
 * it can subscribe; published messages then reach it on the hub's own delivery thread. The fixture
 * creates the singleton before each test and removes it afterwards. Because delivery is
 * asynchronous, the tests wait for a count, a gate or an idle hub before they read what a client
 * saw.
 */
#include "Ipc.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include "Rendezvous.h"

namespace {

using hosttest::CallLog;
using hosttest::Gate;
using hosttest::kWaitLimit;

constexpr unsigned int kIdleLimitMs = 5000;
// Used for waits that are expected to run out, so a correct run spends this time in full.
constexpr std::chrono::milliseconds kStillBlocked{50};
constexpr char kNetworkNotify[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLoginRsp[] = "T_MSG_LOGIN_RSP";
constexpr char kServiceSwitch[] = "T_MSG_SERVICE_SWITCH";

class RecordingClient : public CIpcClientPriIntf {
public:
    void IpcRecvMsg(const IpcMsgInfo& message) override { m_log.Add(message.strMsgName); }

    CallLog<std::string> m_log;
};

// Holds the delivery thread inside the callback until the test opens the gate, so the test can act
// while a delivery is in flight.
class BlockingClient : public CIpcClientPriIntf {
public:
    void IpcRecvMsg(const IpcMsgInfo& /*message*/) override { m_gate.Pass(); }

    Gate m_gate;
};

class SelfUnregisteringClient : public CIpcClientPriIntf {
public:
    explicit SelfUnregisteringClient(CIpc& hub) : m_hub(hub) {}

    void IpcRecvMsg(const IpcMsgInfo& message) override
    {
        m_log.Add(message.strMsgName);
        // Runs on the delivery thread, inside the delivery itself: a hub that waited here for the
        // running delivery to end would wait for itself.
        m_hub.UnRegVirtualClient(this);
    }

    CIpc& m_hub;
    CallLog<std::string> m_log;
};

// The hub as the host provides it: the registered singleton instance.
class IpcHub : public ::testing::Test {
protected:
    void SetUp() override { m_pHub = CSingleton<CIpc>::NewInstance(); }
    void TearDown() override { CSingleton<CIpc>::RemoveInstance(); }

    bool Subscribe(CIpcClientPriIntf& client, const std::set<std::string>& names)
    {
        // The order matters, since RegClientMsg refuses a client that is not registered; && skips
        // the subscription when registration fails.
        return m_pHub->RegVirtualClient(&client) &&
               m_pHub->RegClientMsg(&client, names, {}, true, false);
    }

    void Publish(const std::string& name) { m_pHub->Publish(IpcMsgInfo{name, "{}", "agent"}); }

    CIpc* m_pHub = nullptr;
};

// The cases in which the hub's delivery thread meets the test's.
class IpcHubThreads : public IpcHub {};

TEST(IpcClientBase, StartsUnregisteredWithTypeThreeAndZeroedFields)
{
    // Pins the field's type at compile time; the value check below would also pass with a narrower
    // integer.
    static_assert(std::is_same_v<decltype(CIpcClientPriIntf::m_nClientId), uint64_t>);
    const CIpcClientPriIntf client;

    EXPECT_EQ(client.m_nClientId, 0U);
    EXPECT_EQ(client.m_nClientType, 3U);
    EXPECT_FALSE(client.m_bRegistered);
    EXPECT_TRUE(client.m_strClientName.empty());
    EXPECT_EQ(client.m_nReserved1, 0U);
    EXPECT_EQ(client.m_nReserved2, 0U);
    EXPECT_EQ(client.m_nReserved3, 0U);
}

TEST_F(IpcHub, IsTheRegisteredSingleton)
{
    EXPECT_EQ(CSingleton<CIpc>::GetInstance(), m_pHub);
}

TEST_F(IpcHubThreads, DeliversOnItsOwnThreadOnlyTheSubscribedNames)
{
    RecordingClient all;
    RecordingClient loginOnly;
    ASSERT_TRUE(Subscribe(all, {kNetworkNotify, kLoginRsp, kServiceSwitch}));
    ASSERT_TRUE(Subscribe(loginOnly, {kLoginRsp}));

    // Four names go out, but T_MSG_OTHER has no subscriber, so one log must end with three entries
    // and the other with one.
    for (const char* name : {kNetworkNotify, "T_MSG_OTHER", kLoginRsp, kServiceSwitch}) {
        Publish(name);
    }

    // That a message did not arrive can be judged only after the queue has drained.
    ASSERT_TRUE(m_pHub->WaitIdle(kIdleLimitMs));
    EXPECT_EQ(all.m_log.Values(),
              (std::vector<std::string>{kNetworkNotify, kLoginRsp, kServiceSwitch}));
    EXPECT_EQ(loginOnly.m_log.Values(), std::vector<std::string>{kLoginRsp});
    EXPECT_NE(all.m_log.Threads().front(), std::this_thread::get_id());
    EXPECT_EQ(all.m_log.Threads().front(), loginOnly.m_log.Threads().front());
    m_pHub->UnRegVirtualClient(&all);
    m_pHub->UnRegVirtualClient(&loginOnly);
}

TEST_F(IpcHub, SubscriptionNeedsARegisteredClient)
{
    RecordingClient client;

    EXPECT_FALSE(m_pHub->RegClientMsg(&client, {kLoginRsp}, {}, true, false));
    EXPECT_FALSE(m_pHub->IsRegistered(&client));
    ASSERT_TRUE(m_pHub->RegVirtualClient(&client));
    EXPECT_TRUE(client.m_bRegistered);
    EXPECT_TRUE(m_pHub->IsRegistered(&client));
    EXPECT_TRUE(m_pHub->RegClientMsg(&client, {kLoginRsp}, {}, true, false));
    EXPECT_FALSE(m_pHub->RegVirtualClient(nullptr));
    m_pHub->UnRegVirtualClient(&client);
}

TEST_F(IpcHubThreads, UnregisteredClientIsNeverCalledAgain)
{
    RecordingClient client;
    ASSERT_TRUE(Subscribe(client, {kLoginRsp}));
    Publish(kLoginRsp);
    ASSERT_TRUE(client.m_log.WaitForCount(1));

    m_pHub->UnRegVirtualClient(&client);
    Publish(kLoginRsp);

    // Without this wait the count could still be 1 simply because the second message had not been
    // handled yet.
    ASSERT_TRUE(m_pHub->WaitIdle(kIdleLimitMs));
    EXPECT_EQ(client.m_log.Count(), 1U);
    EXPECT_FALSE(client.m_bRegistered);
    EXPECT_FALSE(m_pHub->IsRegistered(&client));
}

TEST_F(IpcHubThreads, UnregistrationWaitsForTheDeliveryInFlight)
{
    BlockingClient client;
    ASSERT_TRUE(Subscribe(client, {kLoginRsp}));
    Publish(kLoginRsp);
    ASSERT_TRUE(client.m_gate.WaitEntered());

    // Needs its own thread because the call is expected to block. Left() is read right after it
    // returns, so true means the callback had finished before unregistration did.
    std::future<bool> unregistered = std::async(std::launch::async, [&] {
        m_pHub->UnRegVirtualClient(&client);
        return client.m_gate.Left();
    });

    // The timeout is the passing result: the gate is still closed, so the client is still inside
    // its callback.
    EXPECT_EQ(unregistered.wait_for(kStillBlocked), std::future_status::timeout);
    client.m_gate.Open();
    ASSERT_EQ(unregistered.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(unregistered.get());
}

TEST_F(IpcHubThreads, ClientCanUnregisterItselfDuringADelivery)
{
    SelfUnregisteringClient client(*m_pHub);
    ASSERT_TRUE(Subscribe(client, {kLoginRsp}));

    Publish(kLoginRsp);
    // This message may be queued before or after the client removes itself; either way the count
    // must stay at 1.
    Publish(kLoginRsp);

    ASSERT_TRUE(m_pHub->WaitIdle(kIdleLimitMs));
    EXPECT_EQ(client.m_log.Count(), 1U);
    EXPECT_FALSE(m_pHub->IsRegistered(&client));
}

}  // namespace
