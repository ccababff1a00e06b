#include "handlers/PluginClientConfigMsgHandler.h"

#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <string>

#include "Config.h"
#include "SelfGuardUtil/MessageJson.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"
#include "relaunch/PluginLaunchConfig.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "PluginClientConfigMsgHandler";

constexpr char kDriverPlugin[] = "quorvane";
constexpr char kKeyPluginName[] = "pluginName";
constexpr char kKeyConfig[] = "config";
constexpr char kKeyConfigMd5[] = "configMd5";
constexpr char kKeySwitch[] = "sec_guard_enabled";
constexpr char kLineFeed = '\n';
// The server's switch value that turns protection off; any other number turns it on.
constexpr long long kSwitchOff = 0;

// What one position of the server's switch does to the driver.
struct SwitchAction {
    bool on;
    bool (CSelfGuardWorker::*apply)();
    const char* failLog;
};

constexpr SwitchAction kSwitchActions[] = {
    {true, &CSelfGuardWorker::EnableSelfGuard,
     "enable self guard driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message"},
    {false, &CSelfGuardWorker::DisableSelfGuard,
     "disable driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message"},
};

// A digest identifies the configuration on its own; without one the store gets the text.
void StoreConfig(const Json::Value& root, const Json::Value& config)
{
    std::string configText;
    std::string digestText;
    if (!GetStringFromJson(root, kKeyConfigMd5, digestText)) {
        configText = Json::FastWriter().write(config);
        if (!configText.empty() && configText.back() == kLineFeed) {
            configText.pop_back();
        }
    }
    CConfig* store = CSingleton<CConfig>::GetInstance();
    if (store != nullptr) {
        store->SetSelfGuardConfig(configText, digestText);
    }
}

// The switch records the server's wish before the driver follows it, and stays so when the
// driver cannot follow.
void ApplySwitch(CSelfGuardWorker& worker, bool on)
{
    for (const SwitchAction& action : kSwitchActions) {
        if (action.on != on) {
            continue;
        }
        SetSelfGuardSwitch(on);
        if (!(worker.*action.apply)()) {
            // With no driver installed there is nothing to switch yet: the switch waits for
            // the install, which obeys it. Only a driver that does not follow is a fault.
            const bool installed = IsSelfGuardInstalled(GetSelfGuardState());
            SG_LOG(installed ? SG_LOG_ERROR : SG_LOG_INFO, "%s", action.failLog);
        }
    }
}

void HandlePluginClientConfig(const std::string& message)
{
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    if (worker == nullptr) {
        return;
    }
    Json::Value root;
    if (!ParseJsonObjectMessage(message, root)) {
        SG_LOG(SG_LOG_ERROR, "pase T_MSG_PLUGIN_CLIENT_CONFIG message fail");
        return;
    }
    // The server sends every plugin's configuration; the others are not ours.
    std::string pluginName;
    if (!GetStringFromJson(root, kKeyPluginName, pluginName) || pluginName != kDriverPlugin) {
        return;
    }
    const Json::Value* config = FindJsonObject(root, kKeyConfig);
    if (config == nullptr) {
        return;
    }
    StoreConfig(root, *config);
    std::string switchText;
    if (!GetStringFromJson(*config, kKeySwitch, switchText)) {
        SG_LOG(SG_LOG_ERROR, "T_MSG_PLUGIN_CLIENT_CONFIG has no string item sec_guard_enabled");
        return;
    }
    // Whatever the conversion yields decides, also for a text that is no number.
    ApplySwitch(*worker, zyn::CStringUtil::StringToInt(switchText, nullptr, 10) != kSwitchOff);
}

}  // namespace

CPluginClientConfigMsgHandler::CPluginClientConfigMsgHandler() = default;

CPluginClientConfigMsgHandler::~CPluginClientConfigMsgHandler() = default;

// Edge: called by the host's delivery thread; nothing escapes.
void CPluginClientConfigMsgHandler::handler(const std::string& message) noexcept
{
    try {
        HandlePluginClientConfig(message);
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "plugin client config dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "plugin client config dropped");
    }
}
