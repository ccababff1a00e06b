#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ConsoleSocket.h"
#include "ConsoleWire.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// The host's connection to a console. Its thread connects, reconnects with a bounded backoff
// whenever the console goes away, and hands every message that arrives to the receiver;
// sending happens on the caller's thread and fails at once while there is no connection.
class CConsoleLink {
public:
    using Receiver = std::function<void(const ConsoleMessage&)>;

    // Throws std::system_error when no thread or stop event can be had.
    CConsoleLink(const ConsoleAddress& address, Receiver receiver);
    ~CConsoleLink();

    CConsoleLink(const CConsoleLink&) = delete;
    CConsoleLink& operator=(const CConsoleLink&) = delete;

    // True once the whole line is in the socket; false while disconnected, or when the write
    // fails or times out (the connection is then dropped, so no half line is ever continued).
    bool Send(const ConsoleMessage& message);
    bool IsConnected();

private:
    void Run();
    // False once a stop was requested; otherwise returns after `ms`.
    bool Pause(unsigned int ms);
    // Reads until the console goes away, the stream breaks or a stop is requested.
    void Serve(int fd);
    bool ReadAvailable(int fd, CConsoleLineSplitter& splitter);
    void Dispatch(CConsoleLineSplitter& splitter);
    void Attach(int fd);
    void Detach();

    const ConsoleAddress m_address;
    const Receiver m_receiver;
    CUniqueFd m_stopEvent;
    std::mutex m_sendMutex;
    int m_nFd;  // guarded by m_sendMutex; owned by the link's thread
    std::thread m_thread;
};

}  // namespace detail
}  // namespace zyn
