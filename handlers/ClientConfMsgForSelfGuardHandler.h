#pragma once

#include <string>

#include "MsgTransmit.h"
#include "state/Export.h"

// The server's client-wide configuration push.
constexpr char kPushClientConfMsg[] = "T_MSG_PUSH_CLIENT_CONF";

// Bits of the client-wide protection mode that this module obeys.
constexpr long kSelfGuardModeHoldOff = 1;     // the guard thread holds protection off
constexpr long kSelfGuardModeNoRelaunch = 2;  // no relaunch of plugins after a reboot

// Receives that message on the host's delivery thread and keeps its protection mode,
// `self_guard_mode`, for the guard thread; the mode also switches the relaunch after a reboot.
// The received flag and the mode are process-wide, read by the guard thread without a lock.
class SG_EXPORT CClientConfMsgForSelfGuardHandler : public IProtocolHandler {
public:
    CClientConfMsgForSelfGuardHandler();
    ~CClientConfMsgForSelfGuardHandler() override;

    CClientConfMsgForSelfGuardHandler(const CClientConfMsgForSelfGuardHandler&) = delete;
    CClientConfMsgForSelfGuardHandler& operator=(const CClientConfMsgForSelfGuardHandler&) = delete;

    void handler(const std::string& message) noexcept override;

    // Once a configuration has arrived it stays arrived for the life of the process.
    static bool IsReceivedConfigMsg();
    // The last mode that parsed; 0 until one did.
    static long GetSelfGuardMode();
};
