#include "AgentStop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace agent {

namespace {

constexpr eventfd_t kStopSignal = 1;
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The descriptor the signal handler writes to; -1 while no object catches the signals.
std::atomic<int> s_nSignalFd{-1};

void SignalStop(int)
{
    const int fd = s_nSignalFd.load();
    if (fd >= 0) {
        const int kept = errno;
        // Only an overflow of the counter fails the write, and a stop is pending then anyway.
        static_cast<void>(eventfd_write(fd, kStopSignal));
        errno = kept;
    }
}

}  // namespace

CAgentStop::CAgentStop() : m_nFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CAgentStop::~CAgentStop()
{
    int expected = m_nFd;
    s_nSignalFd.compare_exchange_strong(expected, -1);
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

void CAgentStop::Request() noexcept
{
    // As in the signal handler: a failed write leaves a stop already pending.
    static_cast<void>(eventfd_write(m_nFd, kStopSignal));
}

bool CAgentStop::WaitFor(int milliseconds)
{
    pollfd ready = {m_nFd, POLLIN, 0};
    while (true) {
        const int result = poll(&ready, 1, milliseconds);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A broken descriptor cannot be waited on; stopping is the safe answer.
        return result == 0;
    }
}

bool CAgentStop::CatchStopSignals()
{
    int expected = -1;
    if (!Ready() || !s_nSignalFd.compare_exchange_strong(expected, m_nFd)) {
        return false;
    }
    struct sigaction stop {};
    stop.sa_handler = &SignalStop;
    sigemptyset(&stop.sa_mask);
    bool caught = true;
    for (const int signal : kStopSignals) {
        caught = sigaction(signal, &stop, nullptr) == 0 && caught;
    }
    // A console or a log pipe may go away; writes then fail instead of ending the agent.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0 && caught;
}

}  // namespace agent
