#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ConsoleOutbox.h"
#include "ConsoleSocket.h"
#include "ConsoleStream.h"
#include "ConsoleTrust.h"
#include "ConsoleWire.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// The host's connection to a console. Its thread connects, reconnects with a bounded backoff
// whenever the console goes away, hands every message that arrives to the receiver, and writes
// what the outbox keeps, oldest first, whenever a console is connected; the console's
// acknowledgements, taken only from this connection and for this outbox's origin, are what let
// the outbox let go of a message. A console counts as
// connected only once the trust has accepted it: a refused peer is closed unread and costs a
// log line and the backoff, never a message.
class CConsoleLink {
public:
    using Receiver = std::function<void(const ConsoleMessage&)>;

    // Throws std::system_error when no thread or stop event can be had.
    CConsoleLink(const ConsoleAddress& address, std::unique_ptr<const CConsoleTrust> trust,
                 std::shared_ptr<CConsoleOutbox> outbox, Receiver receiver);
    ~CConsoleLink();

    CConsoleLink(const CConsoleLink&) = delete;
    CConsoleLink& operator=(const CConsoleLink&) = delete;

    bool IsConnected() const { return m_bConnected.load(); }

private:
    enum class Reach { CONNECTED, ABSENT, REFUSED, STOPPED };

    void Run();
    // A connection to a console the trust accepts, in `stream` when CONNECTED.
    Reach Connect(std::unique_ptr<IConsoleStream>& stream, bool& reportedAbsent);
    // Serves a connected console until it goes away (true) or turns this end away (false).
    bool Session(IConsoleStream& stream);
    // False once a stop was requested; otherwise returns after `ms`.
    bool Pause(unsigned int ms);
    // Reads until the console goes away, the stream breaks or a stop is requested.
    void Serve(IConsoleStream& stream);
    void Dispatch(CConsoleLineSplitter& splitter);
    void Acknowledged(const ConsoleNumber& ack);
    // Writes the outbox's next line, if any; false when the write failed or timed out (the
    // connection is then dropped, so no half line is ever continued; the line stays kept).
    bool Deliver(IConsoleStream& stream);

    const ConsoleAddress m_address;
    const std::string m_strWhere;
    const std::unique_ptr<const CConsoleTrust> m_pTrust;
    const std::shared_ptr<CConsoleOutbox> m_pOutbox;
    const Receiver m_receiver;
    CUniqueFd m_stopEvent;
    std::atomic<bool> m_bConnected{false};
    std::thread m_thread;
};

}  // namespace detail
}  // namespace zyn
