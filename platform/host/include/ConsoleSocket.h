#pragma once

// Addresses and sockets of the console wire: loopback TCP ("tcp:127.0.0.1:7400",
// "tcp:[::1]:7400", "tcp:localhost:7400") or a Unix socket ("unix:/run/console.sock").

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

// False for any other form, and for a TCP host that is not a loopback address: the wire carries
// no authentication, so it never leaves the machine.
ZYN_EXPORT bool ParseConsoleAddress(const std::string& text, ConsoleAddress& address);
// The text ParseConsoleAddress reads back.
ZYN_EXPORT std::string FormatConsoleAddress(const ConsoleAddress& address);

// A connected, non-blocking, close-on-exec descriptor, or -1 with errno (ETIMEDOUT when the
// connection was not made within the limit).
ZYN_EXPORT int ConnectConsoleSocket(const ConsoleAddress& address, unsigned int timeoutMs);
// A listening, non-blocking, close-on-exec descriptor, or -1 with errno. A Unix socket file
// left by an earlier listener is replaced. Port 0 lets the system pick one.
ZYN_EXPORT int ListenConsoleSocket(const ConsoleAddress& address);
// The address a listener is bound to (its port filled in).
ZYN_EXPORT bool BoundConsoleAddress(int fd, const ConsoleAddress& requested, ConsoleAddress& bound);
// Accepts one connection as a non-blocking, close-on-exec descriptor, or -1 with errno.
ZYN_EXPORT int AcceptConsoleSocket(int listener);
// Writes all of `data` to a non-blocking socket within the limit; false on error or time-out
// (the stream may then hold part of the data and should be closed). Never raises SIGPIPE.
ZYN_EXPORT bool SendConsoleBytes(int fd, const std::string& data, unsigned int timeoutMs);

}  // namespace zyn
