#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>

#include "ConsoleStream.h"
#include "ConsoleTrust.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// A TLS session over a TCP connection. A connecting end verifies that the peer's certificate
// names `peerHost` (a numeric address); both ends verify it against the context's authorities.
// Reads and writes may come from two threads (a link's reader and its senders): OpenSSL allows
// one call on a session at a time, so every call holds the session's mutex, and only the call.
class CTlsConsoleStream : public IConsoleStream {
public:
    CTlsConsoleStream(int fd, SSL_CTX* context, ConsoleSide side, const std::string& peerHost);
    ~CTlsConsoleStream() override;

    CTlsConsoleStream(const CTlsConsoleStream&) = delete;
    CTlsConsoleStream& operator=(const CTlsConsoleStream&) = delete;

    int Fd() const override { return m_fd.Get(); }
    Step Open() override;
    std::string Refusal() const override;
    Step Read(char* buffer, std::size_t size, std::size_t& moved) override;
    Step Write(const char* data, std::size_t size, std::size_t& moved) override;

private:
    bool Prepare(SSL_CTX* context, ConsoleSide side, const std::string& peerHost);
    // One read or write on the session, under its mutex.
    template <typename Call>
    Step Transfer(const Call& call, std::size_t& moved);
    std::string DescribeFailure(int error);

    CUniqueFd m_fd;
    // Taken at once: a peer that breaks the handshake off has no address by the time it fails.
    const std::string m_strPeer;
    mutable std::mutex m_mutex;
    SSL* m_pSsl = nullptr;     // guarded by m_mutex
    std::string m_strRefusal;  // guarded by m_mutex
};

}  // namespace detail
}  // namespace zyn
