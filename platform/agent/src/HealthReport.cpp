#include "HealthReport.h"

#include <json/json.h>

#include "ConsoleProtocol.h"
#include "MsgTransmit.h"
#include "MtIntf.h"

namespace agent {

namespace {

// Every message goes out with these two values, as the module's own.
constexpr int kSendPriority = 2;
constexpr int kSendFlags = 0;

}  // namespace

std::string HealthBody(const std::map<std::string, std::string>& values)
{
    Json::Value body(Json::objectValue);
    for (const auto& [key, value] : values) {
        body[key] = value;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, body);
}

bool ForwardHealth()
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel == nullptr || !channel->IsConsoleConnected()) {
        return false;
    }
    return channel->SendMsg(console::kAgentHealthMsg, HealthBody(CMtIntf::QueryExceptionInfo()),
                            std::string(), kSendPriority, kSendFlags);
}

}  // namespace agent
