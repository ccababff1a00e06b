#pragma once

// The agent's own log lines; they go where the host's logger writes (standard error, which the
// agent may have turned into its log file).

#include "LogMessage.h"

namespace agent {

zyn::CLogMessage& AgentLogger();

}  // namespace agent

// Each source file defines `kLogSource`, the source name its log lines carry.
#define SG_LOG(level, ...) agent::AgentLogger().log((level), kLogSource, __LINE__, __VA_ARGS__)
