#include "ShutdownMsgHandler.h"

#include "ConsoleProtocol.h"

namespace agent {

CShutdownMsgHandler::CShutdownMsgHandler(CAgentStop& stop) : m_stop(stop), m_bRegistered(false)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    m_bRegistered =
        channel != nullptr && channel->AddProtocolHandler(console::kAgentShutdownMsg, this);
}

CShutdownMsgHandler::~CShutdownMsgHandler()
{
    // Once this returns the channel no longer calls the handler.
    if (m_bRegistered) {
        GetMsgTransmitInstance()->RemoveProtocolHandler(console::kAgentShutdownMsg, this);
    }
}

// Called by the host's delivery thread; a request cannot fail or throw.
void CShutdownMsgHandler::handler(const std::string&) noexcept
{
    m_stop.Request();
}

}  // namespace agent
