#pragma once

#include <string>
#include <vector>

#include "ConsoleWire.h"

namespace console {

// The longest command line the console carries out; a longer one is refused with a reply.
constexpr std::size_t kMaxCommandBytes = 64u << 10;

// What one command line asks of the console.
struct CommandOutcome {
    enum Kind { SEND, HELP, AGENTS, QUIT, REFUSED };
    Kind kind = REFUSED;
    // SEND: the messages, in the order they go out.
    std::vector<zyn::ConsoleMessage> messages;
    // SEND: what was asked, for a person; HELP: the help asked for; REFUSED: why.
    std::string text;
};

// Turns what a person types into the messages a management server would send. Every command
// gets its own command index, task id and trace id.
class CConsoleCommands {
public:
    CommandOutcome Parse(const std::string& line);
    // Every command with what it takes, and the client modes.
    static std::string Usage();
    // Why a line longer than kMaxCommandBytes is not carried out.
    static std::string TooLongText();

    // Numbering goes on after `lastCommand`, the highest command index already used (by an
    // earlier run of the console on the same record).
    void ContinueAfter(unsigned int lastCommand);
    // The command index of a trace id this class made; 0 for any other.
    static unsigned int CommandIndexOf(const std::string& traceId);

    using Words = std::vector<std::string>;

private:
    struct Command;
    static const Command kCommands[];
    static std::string UsageOf(const Command& command);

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
