#pragma once

#include <string>

#include "Ipc.h"
#include "state/Export.h"

// The module's client of the agent's local hub. A lasting loss of the connection to the server
// switches protection off and finally removes it; a login response switches it on again.
class SG_EXPORT CSelfGuardIpc : public CIpcClientPriIntf {
public:
    CSelfGuardIpc();
    // Unregisters, so the hub never calls into a destroyed client.
    ~CSelfGuardIpc() override;

    CSelfGuardIpc(const CSelfGuardIpc&) = delete;
    CSelfGuardIpc& operator=(const CSelfGuardIpc&) = delete;

    // False when the host has no hub or refuses the subscription.
    bool Init();
    bool Uninit();

    void IpcRecvMsg(const IpcMsgInfo& message) noexcept override;
    // Subscribed to, but the switch has no effect on protection.
    void ServiceSwitchMsgHandle(const std::string& body);

private:
    // Disconnect notifications since the last login response; touched on the hub's thread only.
    int m_nDisconnectCount;
};
