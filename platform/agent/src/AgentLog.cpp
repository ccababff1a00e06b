#include "AgentLog.h"

namespace agent {

zyn::CLogMessage& AgentLogger()
{
    // Never destroyed: the module's threads may still log through the agent while it exits.
    static zyn::CLogMessage* s_pLogger = new zyn::CLogMessage();
    return *s_pLogger;
}

}  // namespace agent
