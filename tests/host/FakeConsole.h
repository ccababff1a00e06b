#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ConsoleCredentials.h"
#include "ConsoleSocket.h"
#include "ConsoleStream.h"
#include "ConsoleTrust.h"
#include "ConsoleWire.h"

namespace hosttest {

// The console's end of the wire, as a test drives it from its own thread: one listener, one
// agent at a time, accepted only when it passes the same checks a console makes. Every wait is
// bounded.
class CFakeConsole {
public:
    // Over TCP the credentials are the console's TLS ones.
    explicit CFakeConsole(const std::string& address,
                          const zyn::ConsoleCredentials& credentials = zyn::ConsoleCredentials());
    ~CFakeConsole();

    CFakeConsole(const CFakeConsole&) = delete;
    CFakeConsole& operator=(const CFakeConsole&) = delete;

    // The address an agent connects to (with the port a TCP listener got).
    std::string Address() const { return zyn::FormatConsoleAddress(m_bound); }
    // Listens again where the first listener was bound (the same port over TCP).
    void Listen();
    void StopListening();

    // Takes the next agent; false when none came in time or it was refused (why in Refusal()).
    bool AcceptAgent(unsigned int timeoutMs);
    void CloseAgent() { m_pAgent.reset(); }
    // Ends the connection as a console that dies does: without TLS's closing alert.
    void BreakAgent();
    const std::string& Refusal() const { return m_strRefusal; }

    bool Send(const zyn::ConsoleMessage& message);
    bool SendRaw(const std::string& bytes);
    // A numbered message is acknowledged as it is received, and one received before is passed
    // over, as a console that records at once does; without, the agent keeps every message and
    // each one that comes is received.
    void SetAcknowledging(bool acknowledging) { m_bAcknowledging = acknowledging; }
    // The next message the agent wrote, within the limit; false once it is gone.
    bool Receive(zyn::ConsoleMessage& message, unsigned int timeoutMs);
    // The same, with the number the agent's outbox gave it.
    bool Receive(zyn::ConsoleMessage& message, zyn::ConsoleNumber& number, unsigned int timeoutMs);
    // The next message of that name (others are passed over).
    bool WaitForMessage(const std::string& name, zyn::ConsoleMessage& message,
                        unsigned int timeoutMs);

private:
    bool NextLine(std::string& line, std::chrono::steady_clock::time_point deadline);
    // Acknowledges a numbered message; false for one received before.
    bool Held(const zyn::ConsoleNumber& number);

    zyn::ConsoleAddress m_bound;
    zyn::CConsoleTrust m_trust;
    int m_nListener = -1;
    std::unique_ptr<zyn::IConsoleStream> m_pAgent;
    zyn::CConsoleLineSplitter m_splitter;
    std::string m_strRefusal;
    bool m_bAcknowledging = true;
    std::map<std::string, uint64_t> m_held;  // the highest received, by origin
};

}  // namespace hosttest
