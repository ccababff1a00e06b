#pragma once

#include <map>
#include <string>

#include "MtIntf.h"

namespace agent {

// The health values as the console reads them: one JSON object of text values, and under
// "counters" every monitor counter the module recorded, with the value recorded last
// ("value") and how often it was ("times").
std::string HealthBody(const std::map<std::string, std::string>& values,
                       const std::map<std::string, MtCounterTotal>& counters);

// One poll of the host's monitor (every registered health callback), forwarded to the console.
// Nothing is polled or sent while no console is connected: the channel would keep a message it
// cannot send. True when a report went out.
bool ForwardHealth();

}  // namespace agent
