#pragma once

#include <string>

#include "AgentOptions.h"

namespace agent {

// The host's side of the process, set up before the module is made and taken down after it is
// gone: the log file, the agent's directories, the configuration store, the kernel facts cache,
// the local hub, the authorities trusted for downloads and the console.
class CAgentHost {
public:
    explicit CAgentHost(const AgentOptions& options);
    ~CAgentHost();

    CAgentHost(const CAgentHost&) = delete;
    CAgentHost& operator=(const CAgentHost&) = delete;

    // False, with the reason, when a setting cannot be made; what was set up is taken down by
    // the destructor.
    bool Start(std::string& error);

private:
    bool UseLogFile(std::string& error);
    bool MakeDirectories(std::string& error);

    const AgentOptions m_options;
    bool m_bSingletons = false;
    bool m_bConsole = false;
};

}  // namespace agent
