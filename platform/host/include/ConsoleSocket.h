#pragma once

// Addresses and sockets of the console wire: loopback TCP ("tcp:127.0.0.1:7400",
// "tcp:[::1]:7400", "tcp:localhost:7400") or a Unix socket ("unix:/run/console.sock").

#include <chrono>
#include <cstdint>
#include <string>

#include "ZynExport.h"

namespace zyn {

struct ConsoleAddress {
    enum Kind { TCP, UNIX };
    Kind kind = TCP;
    std::string host;  // TCP: a numeric loopback address
    uint16_t port = 0;
    std::string path;  // UNIX
};

// False for any other form, and for a TCP host that is not a loopback address: a console for
// local runs is never reached over the network.
ZYN_EXPORT bool ParseConsoleAddress(const std::string& text, ConsoleAddress& address);
// The text ParseConsoleAddress reads back.
ZYN_EXPORT std::string FormatConsoleAddress(const ConsoleAddress& address);

enum class SocketWait { READY, TIMED_OUT, STOPPED, FAILED };
// Waits until `fd` is ready for `events`, the deadline passes, or `stopFd` (-1: none) becomes
// readable, which ends the wait at once.
ZYN_EXPORT SocketWait WaitForConsoleSocket(int fd, short events,
                                           std::chrono::steady_clock::time_point deadline,
                                           int stopFd);

// A connected, non-blocking, close-on-exec descriptor, or -1 with errno (ETIMEDOUT when the
// connection was not made within the limit, ECANCELED when `stopFd` ended the wait).
ZYN_EXPORT int ConnectConsoleSocket(const ConsoleAddress& address, unsigned int timeoutMs,
                                    int stopFd = -1);
// A listening, non-blocking, close-on-exec descriptor, or -1 with errno. Port 0 lets the system
// pick one. A Unix socket lives in a directory private to this process's uid: made with mode
// 0700 when absent, refused with EPERM when it belongs to another uid or is open to group or
// others. The socket gets mode 0600 whatever the umask; one left by an earlier listener is
// replaced.
ZYN_EXPORT int ListenConsoleSocket(const ConsoleAddress& address);
// The address a listener is bound to (its port filled in).
ZYN_EXPORT bool BoundConsoleAddress(int fd, const ConsoleAddress& requested, ConsoleAddress& bound);
// The address of a connected TCP peer.
ZYN_EXPORT bool PeerConsoleAddress(int fd, ConsoleAddress& peer);
// Accepts one connection as a non-blocking, close-on-exec descriptor, or -1 with errno.
ZYN_EXPORT int AcceptConsoleSocket(int listener);

}  // namespace zyn
