#pragma once

#include <string>

#include "MsgTransmit.h"
#include "state/Export.h"

// The server's remote tasks, and the acknowledgement of one.
constexpr char kCheckMsg[] = "T_MSG_CHECK";
constexpr char kCheckRspMsg[] = "T_MSG_CHECK_RSP";

// Receives that message on the host's delivery thread. Only the "--quorvane-config" task of the
// "rtap" family is ours: it is acknowledged at once, its parameters decoded, and an install,
// uninstall or forced uninstall queued for the worker, which answers it later.
class SG_EXPORT CSelfGuardCheckMsgHandler : public IProtocolHandler {
public:
    CSelfGuardCheckMsgHandler();
    ~CSelfGuardCheckMsgHandler() override;

    CSelfGuardCheckMsgHandler(const CSelfGuardCheckMsgHandler&) = delete;
    CSelfGuardCheckMsgHandler& operator=(const CSelfGuardCheckMsgHandler&) = delete;

    void handler(const std::string& message) noexcept override;
};

// Sends the acknowledgement of a check task: a compact object of `cmd_idx`, `check`,
// `check_ret` (1 or 0) and `check_result`, in that order.
SG_EXPORT void SendCheckRsp(const std::string& check, const std::string& cmdIdx,
                            const std::string& checkResult, bool checkRet,
                            const std::string& traceId);
