#pragma once

#include <string>

#include "AgentStop.h"
#include "MsgTransmit.h"

namespace agent {

// The console's shutdown message: registered with the host's channel while the object lives,
// it asks the agent's stop.
class CShutdownMsgHandler : public IProtocolHandler {
public:
    explicit CShutdownMsgHandler(CAgentStop& stop);
    ~CShutdownMsgHandler() override;

    CShutdownMsgHandler(const CShutdownMsgHandler&) = delete;
    CShutdownMsgHandler& operator=(const CShutdownMsgHandler&) = delete;

    // False when the channel is missing or refused the name.
    bool Registered() const { return m_bRegistered; }
    void handler(const std::string& message) noexcept override;

private:
    CAgentStop& m_stop;
    bool m_bRegistered;
};

}  // namespace agent
