/*
 * Turns the facts of a failed transfer into one line of text. DescribeTransferFailure first sets
 * CURLE_OK apart, where only the HTTP status can tell what went wrong, then looks the code up in a
 * table that pairs libcurl codes with the functions that word them. A code without a row gets
 * libcurl's general text. The functions read nothing but the facts they are given, so whoever
 * fills the record decides which peer, bound or errno is named.
 */
#include "HttpFailure.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zyn {
namespace detail {
namespace {

constexpr long kFirstRedirectStatus = 300;
constexpr long kHttpErrorStatus = 400;

using Describer = std::string (*)(const TransferFacts& facts);

// strerror's text as part of a sentence.
std::string ErrorText(long error)
{
    std::string text = std::strerror(static_cast<int>(error));
    if (!text.empty()) {
        // "Connection reset by peer" becomes "connection reset by peer", to read on after a colon.
        // The cast matters because tolower is undefined for negative values other than EOF, and a
        // plain char may be negative.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// libcurl's message, when it has one, after what the code means.
std::string WithDetail(const std::string& cause, const TransferFacts& facts)
{
    return facts.detail.empty() ? cause : cause + ": " + facts.detail;
}

std::string Peer(const TransferFacts& facts)
{
    return facts.peer.empty() ? std::string("the server") : facts.peer;
}

std::string TooLarge(const TransferFacts& facts)
{
    return "answer larger than the bound of " + std::to_string(facts.bodyBound) + " bytes";
}

std::string Stopped(const TransferFacts&)
{
    // PerformTransfer returns this row's code itself when the thread's stop was requested.
    return "stopped before the transfer ended";
}

std::string NotResolved(const TransferFacts& facts)
{
    return WithDetail("host name not resolved", facts);
}

std::string NotConnected(const TransferFacts& facts)
{
    // From the most exact knowledge to the least: a refusal needs no errno text, another errno is
    // spelled out, and with 0 only libcurl's own message is left.
    if (facts.connectError == ECONNREFUSED) {
        return "connection refused by " + Peer(facts);
    }
    if (facts.connectError != 0) {
        return "cannot connect to " + Peer(facts) + ": " + ErrorText(facts.connectError);
    }
    return WithDetail("cannot connect to " + Peer(facts), facts);
}

// A peer that never answered is told from one that answered too slowly.
std::string TimedOut(const TransferFacts& facts)
{
    if (!facts.connected) {
        // Connecting also uses up the total time, so the smaller limit is the one that ended it:
        // with 10000 ms to connect and 3000 ms in total, the text names 3000 ms.
        const long bound =
            facts.connectTimeoutMs < facts.timeoutMs ? facts.connectTimeoutMs : facts.timeoutMs;
        return "timed out: no connection to " + Peer(facts) + " within " + std::to_string(bound) +
               " ms";
    }
    return "timed out: no complete answer from " + Peer(facts) + " within " +
           std::to_string(facts.timeoutMs) + " ms";
}

std::string NotTrusted(const TransferFacts& facts)
{
    return WithDetail("certificate not trusted", facts);
}

std::string HandshakeFailed(const TransferFacts& facts)
{
    return WithDetail("TLS handshake with " + Peer(facts) + " failed", facts);
}

std::string AuthoritiesUnreadable(const TransferFacts& facts)
{
    return WithDetail("trusted authorities not readable", facts);
}

std::string ErrorStatus(const TransferFacts& facts)
{
    return "HTTP status " + std::to_string(facts.status);
}

std::string WriteFailed(const TransferFacts& facts)
{
    // The write callback can only report failure by its return value, so libcurl gives one code
    // for a body over the bound, a failed file write and a failed append in memory. The facts tell
    // them apart; the last has neither mark and gets the general text.
    if (facts.bodyTooLarge) {
        return TooLarge(facts);
    }
    if (facts.localFileError != 0) {
        return DescribeLocalFileFailure(facts.localFileError);
    }
    return WithDetail("body not taken", facts);
}

std::string CutShort(const TransferFacts& facts)
{
    return WithDetail("answer cut short by " + Peer(facts), facts);
}

std::string TooManyRedirects(const TransferFacts& facts)
{
    return WithDetail("too many redirects", facts);
}

std::string ProtocolRefused(const TransferFacts& facts)
{
    return WithDetail("protocol not allowed", facts);
}

std::string NothingCame(const TransferFacts& facts)
{
    return Peer(facts) + " closed the connection without an answer";
}

std::string Broken(const TransferFacts& facts)
{
    return WithDetail("connection to " + Peer(facts) + " broken", facts);
}

struct CodeCause {
    CURLcode code;
    Describer describe;
};

// The lookup stops at the first match. Each code has one row, so the order of the rows does not
// matter.
constexpr CodeCause kCauses[] = {
    {CURLE_ABORTED_BY_CALLBACK, &Stopped},
    {CURLE_COULDNT_RESOLVE_HOST, &NotResolved},
    {CURLE_COULDNT_CONNECT, &NotConnected},
    {CURLE_OPERATION_TIMEDOUT, &TimedOut},
    {CURLE_PEER_FAILED_VERIFICATION, &NotTrusted},
    {CURLE_SSL_CONNECT_ERROR, &HandshakeFailed},
    {CURLE_SSL_CACERT_BADFILE, &AuthoritiesUnreadable},
    {CURLE_HTTP_RETURNED_ERROR, &ErrorStatus},
    {CURLE_FILESIZE_EXCEEDED, &TooLarge},
    {CURLE_WRITE_ERROR, &WriteFailed},
    {CURLE_PARTIAL_FILE, &CutShort},
    {CURLE_TOO_MANY_REDIRECTS, &TooManyRedirects},
    {CURLE_UNSUPPORTED_PROTOCOL, &ProtocolRefused},
    {CURLE_GOT_NOTHING, &NothingCame},
    {CURLE_RECV_ERROR, &Broken},
    {CURLE_SEND_ERROR, &Broken},
};

// A transfer that ended well by libcurl's measure failed on its status.
std::string StatusOnly(const TransferFacts& facts)
{
    // The upper end is excluded: 302 gives "HTTP status 302, a redirect not followed", 400 just
    // "HTTP status 400".
    const bool redirect = facts.status >= kFirstRedirectStatus && facts.status < kHttpErrorStatus;
    return ErrorStatus(facts) + (redirect ? ", a redirect not followed" : "");
}

}  // namespace

std::string DescribeLocalFileFailure(int error)
{
    return "cannot write the local file: " + ErrorText(error);
}

std::string DescribeTransferFailure(const TransferFacts& facts)
{
    if (facts.code == CURLE_OK) {
        return StatusOnly(facts);
    }
    for (const CodeCause& cause : kCauses) {
        if (cause.code == facts.code) {
            return cause.describe(facts);
        }
    }
    // CURLE_FAILED_INIT, which PerformTransfer returns when the multi handle fails, ends up here.
    return WithDetail(curl_easy_strerror(facts.code), facts);
}

}  // namespace detail
}  // namespace zyn
