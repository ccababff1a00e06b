/*
 * Opens a loopback TCP socket and lets clients connect without serving them. The kernel completes
 * connections into the backlog, where they stay until Accept hands one to the test or
 * DropConnections closes them.
 */
#include "common/StallingListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sgtest {

namespace {

constexpr int kBacklog = 16;
constexpr int kConnectionPatienceMs = 5000;

}  // namespace

StallingListener::StallingListener()
    : m_nFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_nPort(0)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    sockaddr* raw = reinterpret_cast<sockaddr*>(&address);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, m_nPort stays 0.
    if (m_nFd >= 0 && bind(m_nFd, raw, length) == 0 && listen(m_nFd, kBacklog) == 0 &&
        getsockname(m_nFd, raw, &length) == 0) {
        m_nPort = ntohs(address.sin_port);
    }
}

StallingListener::~StallingListener()
{
    close(m_nFd);
}

int StallingListener::Port() const
{
    return m_nPort;
}

std::string StallingListener::Origin() const
{
    return "http://127.0.0.1:" + std::to_string(m_nPort);
}

bool StallingListener::WaitForConnection() const
{
    pollfd entry{m_nFd, POLLIN, 0};
    // A listening socket polls readable when a connection is pending; the connection itself stays
    // in the backlog.
    return poll(&entry, 1, kConnectionPatienceMs) == 1;
}

int StallingListener::Accept() const
{
    return WaitForConnection() ? accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

void StallingListener::DropConnections() const
{
    pollfd entry{m_nFd, POLLIN, 0};
    // The zero timeout ends the loop as soon as the backlog is empty.
    while (poll(&entry, 1, 0) == 1) {
        close(accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC));
    }
}

}  // namespace sgtest
