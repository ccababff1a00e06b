#pragma once

#include <cstddef>
#include <string>

#include "ZynExport.h"

namespace zyn {

// One connection of the console wire over a non-blocking descriptor it owns: a Unix socket
// whose peer's kernel credentials are checked, or a TLS session over TCP. Nothing of the
// protocol may be read or written before Open has returned DONE.
class ZYN_EXPORT IConsoleStream {
public:
    // DONE: the step went through (for Read and Write, `moved` bytes did); WANT_READ and
    // WANT_WRITE: nothing can move until the descriptor is ready for that; FAILED: the peer was
    // refused (Open) or the stream ended or broke.
    enum class Step { DONE, WANT_READ, WANT_WRITE, FAILED };

    virtual ~IConsoleStream() = default;

    virtual int Fd() const = 0;
    // One step of the opening: the peer's credentials checked, or the TLS handshake advanced.
    virtual Step Open() = 0;
    // Why Open failed, or why the peer broke the stream off afterwards (over TLS 1.3 a peer
    // refuses this end's certificate only after this end's handshake is done), for the log:
    // who the peer is and what was wrong. Empty for a stream that simply ended.
    virtual std::string Refusal() const = 0;
    virtual Step Read(char* buffer, std::size_t size, std::size_t& moved) = 0;
    virtual Step Write(const char* data, std::size_t size, std::size_t& moved) = 0;
};

}  // namespace zyn
