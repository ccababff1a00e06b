#pragma once

#include <map>
#include <string>

namespace agent {

// The health values as the console reads them: one JSON object of text values.
std::string HealthBody(const std::map<std::string, std::string>& values);

// One poll of the host's monitor (every registered health callback), forwarded to the console.
// Nothing is polled or sent while no console is connected: the channel would keep a message it
// cannot send. True when a report went out.
bool ForwardHealth();

}  // namespace agent
