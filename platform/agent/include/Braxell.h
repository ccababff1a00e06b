#pragma once

#include "AgentOptions.h"

namespace agent {

// Exit statuses of the agent daemon.
constexpr int kAgentStopped = 0;
constexpr int kAgentFailed = 1;

// The agent daemon's life: the host set up, the module constructed and started, health
// forwarded until a stop is asked, then the module stopped, the orderly-shutdown marker left
// and the module destroyed. kAgentStopped after an orderly stop.
int RunAgent(const AgentOptions& options);

}  // namespace agent
