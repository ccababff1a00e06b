#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace agent {

// What Braxell is started with.
struct AgentOptions {
    // The agent's root; it fixes the client and global configuration directories.
    std::string root;
    // The console the host's channel talks to; empty runs without one.
    std::string console;
    // Standard error, where every log line goes, is turned into this file; empty keeps it.
    std::string logFile;
    // The authorities the driver download server and a TCP console are verified against;
    // empty: the system's for downloads, and no TCP console.
    std::string caFile;
    // The certificate and private key the agent shows a TCP console.
    std::string certFile;
    std::string keyFile;
    // Uids a console on a Unix socket may run as besides root and the agent's own.
    std::vector<uid_t> consoleUids;
    // The uninstall program: unload the protection driver and exit.
    bool stopDriver = false;
    bool help = false;
};

// False, with the reason, for a command line that is not understood. Without --root the root
// is the directory above the one holding `executable`.
bool ParseAgentOptions(const std::vector<std::string>& args, const std::string& executable,
                       AgentOptions& options, std::string& error);

// False, with the reason, when a file the options name (authorities, certificate, key) cannot
// be read: a start would fail later, and less plainly.
bool CheckAgentFiles(const AgentOptions& options, std::string& error);

std::string AgentUsage();

// The agent's state and the relaunch files live here.
std::string ClientDir(const std::string& root);
// The lock file shared by installs and removals lives here.
std::string GlobalCfgDir(const std::string& root);

}  // namespace agent
