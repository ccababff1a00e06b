/*
 * Drives an OpenSSL session over a descriptor the object owns and turns each outcome into a Step
 * that tells the caller to go on, wait for the socket or give up. The constructor prepares the
 * session, Open advances the handshake, and Read and Write then move bytes through Transfer. Once
 * m_strRefusal holds a reason, Open and Transfer fail without touching the session, which may not
 * even exist.
 */
#include "TlsConsoleStream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>

#include "ConsoleTlsContext.h"
#include "SocketBio.h"

namespace zyn {
namespace detail {

namespace {

// SSL_read and SSL_write take an int length. A larger request is shortened, and `moved` reports
// what was really transferred.
int ClampSize(std::size_t size)
{
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Everything but the two "want" results is FAILED, including the peer's orderly close.
IConsoleStream::Step StepOf(int error)
{
    return error == SSL_ERROR_WANT_READ    ? IConsoleStream::Step::WANT_READ
           : error == SSL_ERROR_WANT_WRITE ? IConsoleStream::Step::WANT_WRITE
                                           : IConsoleStream::Step::FAILED;
}

std::string PeerName(int fd)
{
    ConsoleAddress peer;
    return PeerConsoleAddress(fd, peer) ? "peer " + FormatConsoleAddress(peer)
                                        : std::string("peer of unknown address");
}

}  // namespace

CTlsConsoleStream::CTlsConsoleStream(int fd, SSL_CTX* context, ConsoleSide side,
                                     const std::string& peerHost)
    : m_fd(fd), m_strPeer(PeerName(fd))
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed preparation does not throw; the reason is stored and the first Open reports it.
    if (!Prepare(context, side, peerHost)) {
        m_strRefusal = "no TLS session: " + TakeTlsError();
    }
}

CTlsConsoleStream::~CTlsConsoleStream()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pSsl == nullptr) {
        return;
    }
    // The peer learns that the stream ended on purpose; one try, since it may be gone already.
    if (SSL_is_init_finished(m_pSsl) == 1) {
        static_cast<void>(SSL_shutdown(m_pSsl));
    }
    // This frees the BIO as well, which SSL_set_bio handed to the session. The descriptor outlives
    // both, because members are destroyed after this body.
    SSL_free(m_pSsl);
    ERR_clear_error();
}

bool CTlsConsoleStream::Prepare(SSL_CTX* context, ConsoleSide side, const std::string& peerHost)
{
    if (context == nullptr) {
        return false;
    }
    m_pSsl = SSL_new(context);
    BIO* bio = m_pSsl != nullptr ? NewSocketBio(m_fd.Get()) : nullptr;
    if (bio == nullptr) {
        return false;
    }
    SSL_set_bio(m_pSsl, bio, bio);
    // An accepting end ignores peerHost; only a connecting end ties the certificate to an address.
    if (side == ConsoleSide::ACCEPTING) {
        SSL_set_accept_state(m_pSsl);
        return true;
    }
    SSL_set_connect_state(m_pSsl);
    // Fails when peerHost is not a numeric address, so a host name here ends in a refusal instead
    // of an unchecked connection.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), peerHost.c_str()) == 1;
}

IConsoleStream::Step CTlsConsoleStream::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_strRefusal.empty()) {
        return Step::FAILED;
    }
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could turn a mere "want read" into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(m_pSsl);
    if (result == 1) {
        return Step::DONE;
    }
    const int error = SSL_get_error(m_pSsl, result);
    const Step step = StepOf(error);
    if (step == Step::FAILED) {
        m_strRefusal = DescribeFailure(error);
    }
    return step;
}

std::string CTlsConsoleStream::DescribeFailure(int error)
{
    // Asked first because it names the exact certificate problem, where the error queue holds a
    // more general handshake error.
    const long verified = SSL_get_verify_result(m_pSsl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return m_strPeer + ": certificate refused: " + X509_verify_cert_error_string(verified);
    }
    if (ERR_peek_last_error() != 0) {
        return m_strPeer + ": TLS handshake failed: " + TakeTlsError();
    }
    return m_strPeer + (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL
                            ? ": closed the connection during the TLS handshake"
                            : ": TLS handshake failed");
}

std::string CTlsConsoleStream::Refusal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strRefusal;
}

IConsoleStream::Step CTlsConsoleStream::Read(char* buffer, std::size_t size, std::size_t& moved)
{
    return Transfer([&] { return SSL_read(m_pSsl, buffer, ClampSize(size)); }, moved);
}

IConsoleStream::Step CTlsConsoleStream::Write(const char* data, std::size_t size,
                                              std::size_t& moved)
{
    return Transfer([&] { return SSL_write(m_pSsl, data, ClampSize(size)); }, moved);
}

template <typename Call>
IConsoleStream::Step CTlsConsoleStream::Transfer(const Call& call, std::size_t& moved)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before any exit, so a failed or waiting call never leaves an old count behind.
    moved = 0;
    if (!m_strRefusal.empty()) {
        return Step::FAILED;
    }
    ERR_clear_error();
    const int result = call();
    if (result > 0) {
        moved = static_cast<std::size_t>(result);
        return Step::DONE;
    }
    const int error = SSL_get_error(m_pSsl, result);
    // Only a protocol error is recorded for good. Waiting, an orderly close and a socket error
    // leave m_strRefusal empty, so Refusal() has no text for them.
    if (error == SSL_ERROR_SSL) {
        m_strRefusal = m_strPeer + ": " + TakeTlsError();
    }
    // Must come after SSL_get_error, which needs the queue that this empties.
    ERR_clear_error();
    return StepOf(error);
}

}  // namespace detail
}  // namespace zyn
