#include "handlers/SelfGuardIpc.h"

#include <json/value.h>

#include <exception>
#include <set>
#include <string>

#include "SelfGuardUtil/MessageJson.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "SelfGuardIpc";

constexpr char kClientName[] = "self_guard_client";
constexpr char kNetworkNotifyMsg[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLoginRspMsg[] = "T_MSG_LOGIN_RSP";
constexpr char kServiceSwitchMsg[] = "T_MSG_SERVICE_SWITCH";
constexpr bool kReceiveOwnMessages = true;
constexpr bool kExclusive = false;

constexpr char kKeyNetworkConnect[] = "network_connect";
constexpr Json::LargestInt kDisconnected = 0;
// Disconnects in a row beyond which protection is switched off, and beyond which it is removed.
constexpr int kDisableAfterDisconnects = 4;
constexpr int kUninstallAfterDisconnects = 30;
constexpr bool kForceUninstall = true;

// jsoncpp's isInt also admits integral reals such as 0.0; only an integer counts.
bool IsJsonInteger(const Json::Value& value)
{
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// jsoncpp keeps a non-negative integer signed unless it is beyond the signed range, so an
// unsigned one is never the disconnect value.
bool IsDisconnected(const Json::Value& connect)
{
    return connect.type() == Json::intValue && connect.asLargestInt() == kDisconnected;
}

// The worker refuses when protection is not installed or the server's switch is off.
void HandleLoginRsp(CSelfGuardWorker& worker, int& disconnectCount, const std::string& /*body*/)
{
    disconnectCount = 0;
    SG_LOG(SG_LOG_INFO, "begin to enable self guard after reconnect");
    static_cast<void>(worker.EnableSelfGuard());
}

// Only a login response resets the count: a notification that the connection is back does not.
void HandleNetworkNotify(CSelfGuardWorker& worker, int& disconnectCount, const std::string& body)
{
    Json::Value root;
    if (!ParseJsonObjectMessage(body, root)) {
        SG_LOG(SG_LOG_ERROR, "pase T_MSG_IPC_NETWORK_NOTIFY message fail");
        return;
    }
    const Json::Value* connect = FindJsonMember(root, kKeyNetworkConnect);
    if (connect == nullptr || !IsJsonInteger(*connect)) {
        SG_LOG(SG_LOG_ERROR, "parse T_MSG_IPC_NETWORK_NOTIFY message fail");
        return;
    }
    // Only protection that is installed, on or off, is switched off or removed by a lost
    // network.
    if (!IsDisconnected(*connect) || !IsSelfGuardInstalled(GetSelfGuardState())) {
        return;
    }
    ++disconnectCount;
    if (disconnectCount <= kDisableAfterDisconnects) {
        return;
    }
    // The designed answer to a lost server, not a fault of the agent: protection off, later
    // removed, and on again with the next login.
    SG_LOG(SG_LOG_INFO, "network disconnect count is %d", disconnectCount);
    // Every later notification tries again; the worker answers at once while protection is off.
    static_cast<void>(worker.DisableSelfGuard());
    if (disconnectCount > kUninstallAfterDisconnects) {
        // The removal logs its own failures; the next notification tries again.
        std::string errorText;
        static_cast<void>(worker.UninstallSelfGuard(errorText, kForceUninstall));
    }
}

// How the client answers one of the hub's messages. The service switch is subscribed to but
// changes nothing, so it has no route.
struct MessageRoute {
    const char* name;
    void (*handle)(CSelfGuardWorker& worker, int& disconnectCount, const std::string& body);
};

constexpr MessageRoute kRoutes[] = {
    {kLoginRspMsg, HandleLoginRsp},
    {kNetworkNotifyMsg, HandleNetworkNotify},
};

}  // namespace

CSelfGuardIpc::CSelfGuardIpc() : m_nDisconnectCount(0) {}

CSelfGuardIpc::~CSelfGuardIpc()
{
    static_cast<void>(Uninit());
}

bool CSelfGuardIpc::Init()
{
    CIpc* hub = CSingleton<CIpc>::GetInstance();
    if (hub == nullptr) {
        return false;
    }
    m_strClientName = kClientName;
    static_cast<void>(hub->RegVirtualClient(this));
    const std::set<std::string> messages = {kNetworkNotifyMsg, kLoginRspMsg, kServiceSwitchMsg};
    return hub->RegClientMsg(this, messages, std::set<std::string>(), kReceiveOwnMessages,
                             kExclusive);
}

bool CSelfGuardIpc::Uninit()
{
    CIpc* hub = CSingleton<CIpc>::GetInstance();
    if (hub == nullptr) {
        return false;
    }
    hub->UnRegVirtualClient(this);
    return true;
}

// Edge: called by the hub's delivery thread; nothing escapes.
void CSelfGuardIpc::IpcRecvMsg(const IpcMsgInfo& message) noexcept
{
    try {
        CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
        if (worker == nullptr) {
            return;
        }
        for (const MessageRoute& route : kRoutes) {
            if (message.strMsgName == route.name) {
                route.handle(*worker, m_nDisconnectCount, message.strMsgBody);
            }
        }
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "local message dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "local message dropped");
    }
}

void CSelfGuardIpc::ServiceSwitchMsgHandle(const std::string& /*body*/) {}
