#pragma once

#include <string>

#include "MsgTransmit.h"
#include "state/Export.h"

// The server message that replaces the plugin list and resets the relaunch counters.
constexpr char kResetPluginLaunchCountMsg[] = "T_MSG_RESET_PLUGIN_LAUNCH_COUNT";

// Receives that message on the host's delivery thread and hands its body, a plugin list, to
// CLaunchPluginAfterRebootConfig::UpdateConfig.
class SG_EXPORT CLaunchPluginAfterRebootMsgHandler : public IProtocolHandler {
public:
    CLaunchPluginAfterRebootMsgHandler();
    ~CLaunchPluginAfterRebootMsgHandler() override;

    CLaunchPluginAfterRebootMsgHandler(const CLaunchPluginAfterRebootMsgHandler&) = delete;
    CLaunchPluginAfterRebootMsgHandler& operator=(const CLaunchPluginAfterRebootMsgHandler&) =
        delete;

    void handler(const std::string& message) noexcept override;
};
