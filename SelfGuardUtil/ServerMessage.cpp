/*
 * Forwards a message to the caller's channel with fixed priority and flags, and returns the
 * channel's own result unchanged.
 */
#include "SelfGuardUtil/ServerMessage.h"

#include "MsgTransmit.h"

namespace {
constexpr int kSendPriority = 2;
constexpr int kSendFlags = 0;
}  // namespace

bool SendServerMessage(CMsgTransmit& channel, const std::string& name, const std::string& body,
                       const std::string& traceId)
{
    return channel.SendMsg(name, body, traceId, kSendPriority, kSendFlags);
}
