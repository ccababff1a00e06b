#pragma once

#include <string>
#include <vector>

#include "ConsoleWire.h"

namespace console {

// What one command line asks of the console.
struct CommandOutcome {
    enum Kind { SEND, HELP, AGENTS, QUIT, REFUSED };
    Kind kind = REFUSED;
    // SEND: the messages, in the order they go out.
    std::vector<zyn::ConsoleMessage> messages;
    // SEND: what was asked, for a person; REFUSED: why.
    std::string text;
};

// Turns what a person types into the messages a management server would send. Every command
// gets its own command index, task id and trace id.
class CConsoleCommands {
public:
    CommandOutcome Parse(const std::string& line);
    static std::string Usage();

    using Words = std::vector<std::string>;

private:
    struct Command;
    static const Command kCommands[];

    CommandOutcome Protect(const Words& words, const std::string& rest);
    CommandOutcome Install(const Words& words, const std::string& rest);
    CommandOutcome Uninstall(const Words& words, const std::string& rest);
    CommandOutcome ForceUninstall(const Words& words, const std::string& rest);
    CommandOutcome Mode(const Words& words, const std::string& rest);
    CommandOutcome Plugins(const Words& words, const std::string& rest);
    CommandOutcome ResetCounts(const Words& words, const std::string& rest);
    CommandOutcome Network(const Words& words, const std::string& rest);
    CommandOutcome Login(const Words& words, const std::string& rest);
    CommandOutcome Shutdown(const Words& words, const std::string& rest);
    CommandOutcome SendServer(const Words& words, const std::string& rest);
    CommandOutcome SendLocal(const Words& words, const std::string& rest);
    CommandOutcome Help(const Words& words, const std::string& rest);
    CommandOutcome Agents(const Words& words, const std::string& rest);
    CommandOutcome Quit(const Words& words, const std::string& rest);

    CommandOutcome Check(const std::string& cmdType, const std::string& version,
                         const bool* kernelGray);
    CommandOutcome Raw(zyn::ConsoleChannel channel, const std::string& rest);
    std::string NextTraceId();

    unsigned int m_nLastCommand = 0;
    std::string m_strLastPlugins;  // body of the last plugin list sent
};

}  // namespace console
