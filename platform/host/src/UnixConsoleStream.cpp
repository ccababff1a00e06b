/*
 * Carries console bytes over a Unix socket once the kernel has named the peer's uid and Open has
 * found it in the list given at construction. Read and Write do not repeat that check, so Open
 * must return DONE before they are used.
 */
#include "UnixConsoleStream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "FdIo.h"

namespace zyn {
namespace detail {

namespace {

// What a call that moved no bytes means for the stream.
IConsoleStream::Step Stalled(ssize_t result, IConsoleStream::Step waiting)
{
    // errno counts only for a negative result and must still be the one the call left behind. A
    // result of 0 is FAILED whatever errno holds.
    return result < 0 && WouldBlock(errno) ? waiting : IConsoleStream::Step::FAILED;
}

}  // namespace

CUnixConsoleStream::CUnixConsoleStream(int fd, std::vector<uid_t> trustedUids)
    : m_fd(fd), m_trustedUids(std::move(trustedUids))
{
}

IConsoleStream::Step CUnixConsoleStream::Open()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(m_fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        m_strRefusal = "peer credentials unreadable, error is " + std::to_string(errno);
        return Step::FAILED;
    }
    if (std::find(m_trustedUids.begin(), m_trustedUids.end(), peer.uid) != m_trustedUids.end()) {
        return Step::DONE;
    }
    m_strRefusal = "peer uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid) +
                   " is not trusted";
    return Step::FAILED;
}

IConsoleStream::Step CUnixConsoleStream::Read(char* buffer, std::size_t size, std::size_t& moved)
{
    const ssize_t got = ReceiveSome(m_fd.Get(), buffer, size);
    moved = got > 0 ? static_cast<std::size_t>(got) : 0;
    return got > 0 ? Step::DONE : Stalled(got, Step::WANT_READ);
}

IConsoleStream::Step CUnixConsoleStream::Write(const char* data, std::size_t size,
                                               std::size_t& moved)
{
    const ssize_t sent = SendSome(m_fd.Get(), data, size);
    // A partial write is still DONE: with 100 bytes given and 40 sent, moved is 40 and the other
    // 60 stay with the caller.
    moved = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    return sent > 0 ? Step::DONE : Stalled(sent, Step::WANT_WRITE);
}

}  // namespace detail
}  // namespace zyn
