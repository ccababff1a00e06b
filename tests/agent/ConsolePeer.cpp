/*
 * Plays the console for one agent over a Unix socket: the constructor listens, Accept() takes the
 * connection, and WaitForMessage() and Send() exchange encoded messages on it. Incoming bytes go
 * through Read() into the line splitter, which keeps partial lines between calls. Waiting is cut
 * into short polls so that deadlines are checked regularly.
 */
#include "ConsolePeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ConsoleSocket.h"

namespace agenttest {

namespace {

constexpr char kUnixScheme[] = "unix:";
constexpr int kPollSliceMs = 50;
constexpr unsigned int kSendTimeoutMs = 2000;
constexpr std::size_t kReadChunk = 4096;

using Clock = std::chrono::steady_clock;

bool WaitReadable(int fd, int timeoutMs)
{
    // A hang-up or error also makes poll return a positive count, so the following recv is what
    // tells data from a closed connection.
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) > 0;
}

}  // namespace

CConsolePeer::CConsolePeer(const std::string& socketPath) : m_strAddress(kUnixScheme + socketPath)
{
    zyn::ConsoleAddress address;
    if (zyn::ParseConsoleAddress(m_strAddress, address)) {
        m_nListener = zyn::ListenConsoleSocket(address);
    }
}

CConsolePeer::~CConsolePeer()
{
    for (const int fd : {m_nPeer, m_nListener}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool CConsolePeer::Accept(unsigned int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_nListener >= 0 && m_nPeer < 0 && Clock::now() < deadline) {
        if (WaitReadable(m_nListener, kPollSliceMs)) {
            // A failed accept leaves the descriptor negative, so the loop tries again until the
            // deadline.
            m_nPeer = zyn::AcceptConsoleSocket(m_nListener);
        }
    }
    return m_nPeer >= 0;
}

bool CConsolePeer::Read(int timeoutMs)
{
    if (!WaitReadable(m_nPeer, timeoutMs)) {
        // Silence is not a lost connection: true here lets the caller keep waiting.
        return true;
    }
    char buffer[kReadChunk];
    const ssize_t got = recv(m_nPeer, buffer, sizeof buffer, 0);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return got > 0 && m_splitter.Append(buffer, static_cast<std::size_t>(got));
}

bool CConsolePeer::WaitForMessage(const std::string& name, zyn::ConsoleMessage& message,
                                  unsigned int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_nPeer >= 0) {
        std::string line;
        // Buffered lines are examined before the deadline, so even a timeout of 0 finds a message
        // already received. Lines with other names are consumed for good.
        while (m_splitter.Next(line)) {
            if (zyn::DecodeConsoleMessage(line, message) && message.name == name) {
                return true;
            }
        }
        if (Clock::now() >= deadline || !Read(kPollSliceMs)) {
            return false;
        }
    }
    return false;
}

bool CConsolePeer::Send(const zyn::ConsoleMessage& message)
{
    return m_nPeer >= 0 &&
           zyn::SendConsoleBytes(m_nPeer, zyn::EncodeConsoleMessage(message), kSendTimeoutMs);
}

}  // namespace agenttest
