#pragma once

#include <string>

#include "ConsoleWire.h"

namespace agenttest {

// The console's side of the wire for one agent, in the test's own thread: it listens on a Unix
// socket, takes one connection and reads and writes whole messages. Every wait is bounded.
class CConsolePeer {
public:
    explicit CConsolePeer(const std::string& socketPath);
    ~CConsolePeer();

    CConsolePeer(const CConsolePeer&) = delete;
    CConsolePeer& operator=(const CConsolePeer&) = delete;

    // The address an agent is given.
    std::string Address() const { return m_strAddress; }
    bool Accept(unsigned int timeoutMs);
    // The next message of that name the agent sends (others are passed over); false when none
    // came in time or the agent went away.
    bool WaitForMessage(const std::string& name, zyn::ConsoleMessage& message,
                        unsigned int timeoutMs);
    bool Send(const zyn::ConsoleMessage& message);

private:
    // Appends what is readable within the wait; false once the agent is gone.
    bool Read(int timeoutMs);

    std::string m_strAddress;
    int m_nListener = -1;
    int m_nPeer = -1;
    zyn::CConsoleLineSplitter m_splitter;
};

}  // namespace agenttest
