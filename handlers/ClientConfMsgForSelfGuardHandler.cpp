#include "handlers/ClientConfMsgForSelfGuardHandler.h"

#include <json/value.h>

#include <exception>
#include <string>

#include "SelfGuardUtil/MessageJson.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "relaunch/PluginLaunchConfig.h"
#include "state/AtomicInt32.h"
#include "state/AtomicInt64.h"

namespace {

constexpr char kLogSource[] = "ClientConfMsgForSelfGuardHandler";

constexpr char kKeyClientConf[] = "client_conf";
constexpr char kKeyMode[] = "self_guard_mode";

// Written on the delivery thread, polled by the guard thread: both are atomic cells.
CAtomicInt32<bool> s_bReceivedClientConfigMsg(false);
CAtomicInt64<long> s_atomSelfGaurdMode;

// A mode that is missing or does not parse leaves the previous one in force.
void UpdateMode(const Json::Value& clientConf)
{
    std::string modeText;
    if (!GetStringFromJson(clientConf, kKeyMode, modeText) || modeText.empty()) {
        return;
    }
    SG_LOG(SG_LOG_INFO, "self_guard_mode config is %s", modeText.c_str());
    bool ok = false;
    const long long mode = zyn::CStringUtil::StringToInt(modeText, &ok, 10);
    if (!ok) {
        SG_LOG(SG_LOG_ERROR, "parse self_guard_mode config %s to int fail", modeText.c_str());
        return;
    }
    s_atomSelfGaurdMode.Set(static_cast<long>(mode));
}

// The relaunch switch logs its own failures; it is applied again with the next configuration.
void ApplyRelaunchSwitch(long mode)
{
    const bool relaunch = (mode & kSelfGuardModeNoRelaunch) == 0;
    if (!relaunch) {
        SG_LOG(SG_LOG_INFO, "disable plugin launch");
    }
    static_cast<void>(CLaunchPluginAfterRebootConfig::SetPluginLaunch(relaunch));
}

void HandleClientConf(const std::string& message)
{
    Json::Value root;
    if (!ParseJsonObjectMessage(message, root)) {
        SG_LOG(SG_LOG_ERROR, "parse T_MSG_PUSH_CLIENT_CONF message fail");
        return;
    }
    const Json::Value* clientConf = FindJsonObject(root, kKeyClientConf);
    if (clientConf == nullptr) {
        return;
    }
    UpdateMode(*clientConf);
    ApplyRelaunchSwitch(s_atomSelfGaurdMode.Get());
    s_bReceivedClientConfigMsg.Set(true);
}

}  // namespace

CClientConfMsgForSelfGuardHandler::CClientConfMsgForSelfGuardHandler() = default;

CClientConfMsgForSelfGuardHandler::~CClientConfMsgForSelfGuardHandler() = default;

// Edge: called by the host's delivery thread; nothing escapes.
void CClientConfMsgForSelfGuardHandler::handler(const std::string& message) noexcept
{
    try {
        HandleClientConf(message);
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "client config dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "client config dropped");
    }
}

bool CClientConfMsgForSelfGuardHandler::IsReceivedConfigMsg()
{
    return s_bReceivedClientConfigMsg.Get();
}

long CClientConfMsgForSelfGuardHandler::GetSelfGuardMode()
{
    return s_atomSelfGaurdMode.Get();
}
