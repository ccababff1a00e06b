/*
 * Drives CSelfGuardIpc with hub messages and checks how a lost server connection turns protection
 * off and a login response turns it on again. Disconnect notices raise a count in the client: four
 * pass without effect, from the fifth on the count is logged and protection goes off, and the
 * thirty-first removes the driver. Results are read from the global protection state, the scene's
 * recorded status commands and the log. The plain tests call the client on their own thread; the
 * thread tests publish through the hub and have to wait until it is idle before they check.
 */
#include "handlers/SelfGuardIpc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "Ipc.h"
#include "state/SelfGuardState.h"
#include "state/Singleton.h"
#include "worker/RemovalScene.h"

namespace {

constexpr char kLogSource[] = "SelfGuardIpc";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr int kInfo = zyn::ZYN_LOG_INFO;
constexpr char kNetworkNotify[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLoginRsp[] = "T_MSG_LOGIN_RSP";
constexpr char kServiceSwitch[] = "T_MSG_SERVICE_SWITCH";
constexpr char kDisconnected[] = R"({"network_connect":0})";
constexpr char kConnected[] = R"({"network_connect":1})";
// Expected when the body cannot be read as a JSON object. The next text is for an object whose
// network_connect is absent or no integer. The two differ in their first word alone, so they are
// easily swapped.
constexpr char kBadBody[] = "pase T_MSG_IPC_NETWORK_NOTIFY message fail";
constexpr char kBadConnect[] = "parse T_MSG_IPC_NETWORK_NOTIFY message fail";
constexpr char kReconnect[] = "begin to enable self guard after reconnect";
// The highest count that still has no effect. The tests add one to it to reach the switch-off.
constexpr int kDisconnectsTolerated = 4;

constexpr SELF_GUARD_STATE kOn = SELF_GUARD_STATE_ON;
constexpr SELF_GUARD_STATE kOff = SELF_GUARD_STATE_OFF;

IpcMsgInfo Msg(const std::string& name, const std::string& body)
{
    IpcMsgInfo message;
    message.strMsgName = name;
    message.strMsgBody = body;
    message.strSender = "Braxell";
    return message;
}

// Calls the client directly, so the notices have been handled when this returns, unlike messages
// published through the hub.
void Disconnects(CSelfGuardIpc& client, int count)
{
    for (int i = 0; i < count; ++i) {
        client.IpcRecvMsg(Msg(kNetworkNotify, kDisconnected));
    }
}

// The count that switches protection off is the designed answer to a lost server: news.
sgtest::LogLines CountLogged(int count)
{
    return {{zyn::ZYN_LOG_INFO, "network disconnect count is " + std::to_string(count)}};
}

// The host's hub for the object's lifetime.
class ScopedHub {
public:
    ScopedHub() : m_pHub(CSingleton<CIpc>::NewInstance()) {}
    // Removes the global instance, after which m_pHub dangles. Declare the hub before its client,
    // so that the client is destroyed first and can still leave the hub.
    ~ScopedHub() { CSingleton<CIpc>::RemoveInstance(); }

    // A copy would remove the global instance a second time when it is destroyed.
    ScopedHub(const ScopedHub&) = delete;
    ScopedHub& operator=(const ScopedHub&) = delete;

    CIpc* operator->() const { return m_pHub; }

private:
    CIpc* m_pHub;
};

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNested()
{
    // The disconnect value stands before the deep one, so a reader that kept what it had parsed so
    // far would count it. The body must be refused as a whole.
    return R"({"network_connect":0,"deep":)" + sgtest::NestedArrays(sgtest::kBeyondReaderDepth) +
           "}";
}

// A body is counted, logged as bad, or neither: an integer other than 0 passes without a trace.
struct NotifyCase {
    const char* name;
    std::string body;
    // Counted as a disconnect.
    bool counted;
    // The line the body itself logs, if any.
    const char* logged;
};

std::vector<NotifyCase> NotifyCases()
{
    // Only the integer 0 at the top level counts. The values "0", 0.0, false and null could each
    // turn into zero in a lenient conversion, so each has its own case. 18446744073709551615 is
    // 2^64 - 1, too large for a signed 64-bit integer, and must pass as just another number, not
    // as an error. Comments in the JSON are accepted here.
    return {
        {"disconnected", kDisconnected, true, nullptr},
        {"disconnected, with more members", R"({"reason":"timeout","network_connect":0})", true,
         nullptr},
        {"comments in the json", "/* hub */ {\"network_connect\": 0 // lost\n}", true, nullptr},
        {"connected", kConnected, false, nullptr},
        {"any other number", R"({"network_connect":-1})", false, nullptr},
        {"a number beyond the signed range", R"({"network_connect":18446744073709551615})", false,
         nullptr},
        {"the value as a string", R"({"network_connect":"0"})", false, kBadConnect},
        {"the value as a real", R"({"network_connect":0.0})", false, kBadConnect},
        {"the value as a boolean", R"({"network_connect":false})", false, kBadConnect},
        {"the value null", R"({"network_connect":null})", false, kBadConnect},
        {"the value in an array", R"({"network_connect":[0]})", false, kBadConnect},
        {"no value", R"({"network":0})", false, kBadConnect},
        {"the value one level down", R"({"data":{"network_connect":0}})", false, kBadConnect},
        {"empty body", "", false, kBadBody},
        {"not json", "network_connect=0", false, kBadBody},
        {"truncated json", R"({"network_connect":)", false, kBadBody},
        {"root as an array", R"([{"network_connect":0}])", false, kBadBody},
        {"base64 of a valid body", zyn::CAlgorithmUtil::toBase64(kDisconnected), false, kBadBody},
        {"nested beyond the reader's limit", DeeplyNested(), false, kBadBody},
    };
}

// Four disconnects are tolerated, so the body under test is the one that would make five.
TEST(SelfGuardIpc, NotificationBodyCountsOnlyADisconnect)
{
    // No exception may escape to whoever delivers the message. The body nested beyond the reader's
    // limit puts this to the test at run time, since the reader throws on it.
    static_assert(
        noexcept(std::declval<CSelfGuardIpc&>().IpcRecvMsg(std::declval<const IpcMsgInfo&>())));
    for (const NotifyCase& notifyCase : NotifyCases()) {
        SCOPED_TRACE(notifyCase.name);
        sgtest::HandlerScene scene;
        CSelfGuardIpc client;
        // Brings the count to four without a log line, so whatever is logged, sent or changed
        // afterwards comes from the body under test.
        Disconnects(client, kDisconnectsTolerated);
        client.IpcRecvMsg(Msg(kNetworkNotify, notifyCase.body));
        sgtest::LogLines expected;
        if (notifyCase.logged != nullptr) {
            expected.emplace_back(kError, notifyCase.logged);
        }
        if (notifyCase.counted) {
            // Replaces the list with the line for count 5. Nothing is lost by that, because the
            // table gives no error text to a body that counts.
            expected = CountLogged(kDisconnectsTolerated + 1);
        }
        EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), expected);
        EXPECT_EQ(GetSelfGuardState(), notifyCase.counted ? kOff : kOn);
        // Status command 0 goes with switching protection off; the login tests show 1 for
        // switching it on.
        EXPECT_EQ(scene.StatusCommands(), notifyCase.counted ? std::vector<unsigned long>{0}
                                                             : std::vector<unsigned long>{});
    }
}

TEST(SelfGuardIpc, FifthDisconnectSwitchesProtectionOffAndLaterOnesTryAgain)
{
    sgtest::HandlerScene scene;
    CSelfGuardIpc client;
    Disconnects(client, kDisconnectsTolerated);
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
    EXPECT_TRUE(scene.StatusCommands().empty());
    EXPECT_EQ(GetSelfGuardState(), kOn);

    Disconnects(client, 1);
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), CountLogged(5));
    EXPECT_EQ(scene.StatusCommands(), std::vector<unsigned long>{0});
    EXPECT_EQ(GetSelfGuardState(), kOff);

    // The worker answers at once while protection is off.
    Disconnects(client, 1);
    // The sixth disconnect adds a log line for 6 but no second status command, as protection is
    // already off.
    sgtest::LogLines expected = CountLogged(5);
    expected.push_back(CountLogged(6).front());
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), expected);
    EXPECT_EQ(scene.StatusCommands(), std::vector<unsigned long>{0});
    EXPECT_EQ(GetSelfGuardState(), kOff);
}

TEST(SelfGuardIpc, DisconnectsWhileProtectionIsOffAreCountedToo)
{
    sgtest::HandlerScene scene(sgtest::StartingIn(kOff));
    CSelfGuardIpc client;
    // The count runs as it does with protection on, silent up to four and logged at five, but
    // there is nothing to switch off and so no status command.
    Disconnects(client, kDisconnectsTolerated + 1);
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), CountLogged(5));
    EXPECT_TRUE(scene.StatusCommands().empty());
    EXPECT_EQ(GetSelfGuardState(), kOff);
}

TEST(SelfGuardIpc, OnlyALoginResponseResetsTheCountAndSwitchesProtectionOn)
{
    sgtest::HandlerScene scene;
    CSelfGuardIpc client;
    // Three disconnects, a connected notice and one more disconnect make four, so nothing has
    // happened yet. The next one switches protection off, which shows that the connected notice
    // did not reset the count.
    Disconnects(client, 3);
    client.IpcRecvMsg(Msg(kNetworkNotify, kConnected));
    Disconnects(client, 1);
    EXPECT_TRUE(scene.StatusCommands().empty());
    Disconnects(client, 1);
    EXPECT_EQ(GetSelfGuardState(), kOff);

    // The name of a login response is enough; its body need not even be valid JSON.
    client.IpcRecvMsg(Msg(kLoginRsp, "not even json"));
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_EQ(scene.StatusCommands(), (std::vector<unsigned long>{0, 1}));
    sgtest::LogLines expected = CountLogged(5);
    expected.emplace_back(kInfo, kReconnect);
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), expected);

    // After the reset it again takes five disconnects, four of them without effect, to switch
    // protection off.
    Disconnects(client, kDisconnectsTolerated);
    EXPECT_EQ(GetSelfGuardState(), kOn);
    Disconnects(client, 1);
    EXPECT_EQ(GetSelfGuardState(), kOff);
    EXPECT_EQ(scene.StatusCommands(), (std::vector<unsigned long>{0, 1, 0}));
}

TEST(SelfGuardIpc, LoginResponseResetsTheCountAlsoWhenTheWorkerRefusesToEnable)
{
    sgtest::HandlerScene::Options options;
    // Makes the worker refuse to enable protection, so the state alone cannot show whether the
    // login response reset the count.
    options.serverSwitch = false;
    sgtest::HandlerScene scene(options);
    CSelfGuardIpc client;
    Disconnects(client, kDisconnectsTolerated + 1);
    ASSERT_EQ(GetSelfGuardState(), kOff);
    client.IpcRecvMsg(Msg(kLoginRsp, ""));
    EXPECT_EQ(GetSelfGuardState(), kOff);
    // Protection is set on by hand to make the count visible. Had it stayed at five, the first of
    // the next four disconnects would be the sixth and switch protection off again.
    SetSelfGuardState(kOn);
    Disconnects(client, kDisconnectsTolerated);
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_EQ(scene.StatusCommands(), std::vector<unsigned long>{0});
}

TEST(SelfGuardIpc, DisconnectsInOtherStatesAreNotCounted)
{
    for (const SELF_GUARD_STATE state :
         {SELF_GUARD_STATE_OLD_REMOVED, SELF_GUARD_STATE_INIT, SELF_GUARD_STATE_REMOVED,
          SELF_GUARD_STATE_REMOVING, SELF_GUARD_STATE_STOPPING_OLD}) {
        SCOPED_TRACE(state);
        sgtest::HandlerScene scene(sgtest::StartingIn(state));
        CSelfGuardIpc client;
        // Five notices here and four more with protection on. If even one of the five had been
        // counted, the total would reach five and protection would go off.
        Disconnects(client, kDisconnectsTolerated + 1);
        EXPECT_EQ(GetSelfGuardState(), state);
        SetSelfGuardState(kOn);
        Disconnects(client, kDisconnectsTolerated);
        EXPECT_EQ(GetSelfGuardState(), kOn);
        EXPECT_TRUE(scene.StatusCommands().empty());
        EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
    }
}

TEST(SelfGuardIpc, ServiceSwitchAndOtherMessagesChangeNothing)
{
    sgtest::HandlerScene scene(sgtest::StartingIn(kOff));
    CSelfGuardIpc client;
    // Leaves the count at four, so one message wrongly taken for a disconnect would show as a log
    // line for 5.
    Disconnects(client, kDisconnectsTolerated);
    for (const char* name :
         {kServiceSwitch, "T_MSG_IPC_NETWORK_NOTIFY_EX", "t_msg_login_rsp", ""}) {
        // The body is a valid disconnect, so the name decides alone. The longer name and the
        // lower-case one show that it must match exactly.
        client.IpcRecvMsg(Msg(name, kDisconnected));
    }
    client.ServiceSwitchMsgHandle(R"({"switch":0})");
    EXPECT_EQ(GetSelfGuardState(), kOff);
    EXPECT_TRUE(scene.StatusCommands().empty());
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
    // The count still stands at four.
    SetSelfGuardState(kOn);
    Disconnects(client, 1);
    EXPECT_EQ(GetSelfGuardState(), kOff);
}

TEST(SelfGuardIpc, WithoutWorkerMessagesAreIgnored)
{
    sgtest::HandlerScene scene(sgtest::WithoutWorker());
    CSelfGuardIpc client;
    // Without a worker, five disconnects leave the state on, and even the unreadable body that
    // follows is not logged.
    Disconnects(client, kDisconnectsTolerated + 1);
    client.IpcRecvMsg(Msg(kNetworkNotify, "not json"));
    client.IpcRecvMsg(Msg(kLoginRsp, ""));
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
}

TEST(SelfGuardIpc, WithoutHubInitAndUninitFail)
{
    // Stops here if another test has left a hub behind, because the failures expected below depend
    // on there being none.
    ASSERT_EQ(CSingleton<CIpc>::GetInstance(), nullptr);
    CSelfGuardIpc client;
    EXPECT_FALSE(client.Init());
    EXPECT_EQ(client.m_strClientName, "");
    EXPECT_FALSE(client.Uninit());
}

TEST(SelfGuardIpcThreads, NetworkLossAndLoginArriveOnTheHubThread)
{
    sgtest::HandlerScene scene;
    ScopedHub hub;
    // Held by pointer so that the test can destroy the client while the hub still lives.
    auto client = std::make_unique<CSelfGuardIpc>();
    ASSERT_TRUE(client->Init());
    EXPECT_EQ(client->m_strClientName, "self_guard_client");
    EXPECT_TRUE(hub->IsRegistered(client.get()));
    // The bound is inclusive, so five notices are published.
    for (int i = 0; i <= kDisconnectsTolerated; ++i) {
        hub->Publish(Msg(kNetworkNotify, kDisconnected));
    }
    hub->Publish(Msg(kServiceSwitch, "{}"));
    ASSERT_TRUE(hub->WaitIdle(sgtest::kDeliveryTimeoutMs));
    EXPECT_EQ(GetSelfGuardState(), kOff);
    hub->Publish(Msg(kLoginRsp, ""));
    ASSERT_TRUE(hub->WaitIdle(sgtest::kDeliveryTimeoutMs));
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_EQ(scene.StatusCommands(), (std::vector<unsigned long>{0, 1}));

    EXPECT_TRUE(client->Uninit());
    EXPECT_FALSE(hub->IsRegistered(client.get()));
    // Published after the client has left. The expected log below holds a single reconnect line,
    // so this response must not have reached it.
    hub->Publish(Msg(kLoginRsp, ""));
    ASSERT_TRUE(hub->WaitIdle(sgtest::kDeliveryTimeoutMs));
    sgtest::LogLines expected = CountLogged(5);
    expected.emplace_back(kInfo, kReconnect);
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), expected);

    // A client that goes while registered leaves the hub first.
    ASSERT_TRUE(client->Init());
    // The address is kept because get() returns null after the reset. It serves only to ask the
    // hub about the registration.
    CSelfGuardIpc* gone = client.get();
    client.reset();
    EXPECT_FALSE(hub->IsRegistered(gone));
}

// The removal runs on the hub's thread; its pause goes to the scene's sleep recorder.
TEST(SelfGuardIpcThreads, LastingNetworkLossRemovesProtectionOnceOnTheHubThread)
{
    // Thirty disconnects switch protection off but leave the driver and the install directory in
    // place; the thirty-first removes both.
    constexpr int kDisconnectsBeforeRemoval = 30;
    sgtest::RemovalScene scene;
    scene.Worker();
    ScopedHub hub;
    CSelfGuardIpc client;
    ASSERT_TRUE(client.Init());
    // Reports whether the hub went idle in time. Without that wait, the checks that follow could
    // run before the hub's thread has handled the notices.
    auto publishDisconnects = [&hub](int count) {
        for (int i = 0; i < count; ++i) {
            hub->Publish(Msg(kNetworkNotify, kDisconnected));
        }
        return hub->WaitIdle(sgtest::kDeliveryTimeoutMs);
    };
    ASSERT_TRUE(publishDisconnects(kDisconnectsBeforeRemoval));
    EXPECT_EQ(GetSelfGuardState(), kOff);
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_TRUE(scene.InstallDirIntact());

    ASSERT_TRUE(publishDisconnects(1));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(scene.DriverListed());
    EXPECT_FALSE(sgtest::Exists(scene.agent.InstallDir()));
    EXPECT_EQ(scene.RecordedVersion(), "");
    EXPECT_TRUE(
        scene.log.HasLine("UninstallSelfGuard", kInfo, "try to uninstall self guard driver"));
    EXPECT_EQ(scene.sleeps.CountOf(zyn::test::SleepCall::MILLISECONDS, 100), 1u);

    // Protection is gone: later losses are not counted and remove nothing again.
    ASSERT_TRUE(publishDisconnects(1));
    // Still a single module deletion after 32 disconnects, so the last one did not start a second
    // removal.
    EXPECT_EQ(scene.emu->Calls(quorvane::CallKind::DELETE_MODULE).size(), 1u);
    EXPECT_TRUE(client.Uninit());
    sgtest::LogLines expected;
    // Counts 5 to 31 give 27 lines. The thirty-second disconnect adds none, since protection was
    // already removed when it arrived.
    for (int count = kDisconnectsTolerated + 1; count <= kDisconnectsBeforeRemoval + 1; ++count) {
        expected.push_back(CountLogged(count).front());
    }
    EXPECT_EQ(sgtest::LinesFrom(scene.log, kLogSource), expected);
}

}  // namespace
