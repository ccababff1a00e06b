#pragma once

#include <string>

#include "MsgTransmit.h"
#include "state/Export.h"

// The server's per-plugin configuration; only the protection driver plugin's is handled.
constexpr char kPluginClientConfigMsg[] = "T_MSG_PLUGIN_CLIENT_CONFIG";

// Receives that message on the host's delivery thread: hands the driver plugin's configuration
// to the host's configuration store and switches protection on or off from its
// `sec_guard_enabled` item. It keeps no state between messages.
class SG_EXPORT CPluginClientConfigMsgHandler : public IProtocolHandler {
public:
    CPluginClientConfigMsgHandler();
    ~CPluginClientConfigMsgHandler() override;

    CPluginClientConfigMsgHandler(const CPluginClientConfigMsgHandler&) = delete;
    CPluginClientConfigMsgHandler& operator=(const CPluginClientConfigMsgHandler&) = delete;

    void handler(const std::string& message) noexcept override;
};
