/*
 * Turns the module's health values and counters into one compact JSON text and sends it over the
 * message channel. ForwardHealth gathers both maps from CMtIntf and HealthBody shapes them.
 * Nothing is kept between calls, so a round that is skipped or fails is not made up for here.
 */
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
constexpr char kCountersKey[] = "counters";

}  // namespace

std::string HealthBody(const std::map<std::string, std::string>& values,
                       const std::map<std::string, MtCounterTotal>& counters)
{
    Json::Value body(Json::objectValue);
    for (const auto& [key, value] : values) {
        body[key] = value;
    }
    // Without counters the key is left out entirely. A counter x seen 3 times with last value 7
    // gives "counters":{"x":{"times":3,"value":7}}.
    if (!counters.empty()) {
        Json::Value& recorded = body[kCountersKey] = Json::Value(Json::objectValue);
        for (const auto& [key, total] : counters) {
            recorded[key]["value"] = Json::Int64(total.lastValue);
            recorded[key]["times"] = Json::UInt64(total.times);
        }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, body);
}

bool ForwardHealth()
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    // With no console connected, the values are not even queried.
    if (channel == nullptr || !channel->IsConsoleConnected()) {
        return false;
    }
    return channel->SendMsg(console::kAgentHealthMsg,
                            HealthBody(CMtIntf::QueryExceptionInfo(), CMtIntf::CounterTotals()),
                            std::string(), kSendPriority, kSendFlags);
}

}  // namespace agent
