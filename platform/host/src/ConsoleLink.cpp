#include "ConsoleLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "HostLog.h"

namespace zyn {
namespace detail {

namespace {

constexpr char kLogSource[] = "ConsoleLink";
constexpr unsigned int kConnectTimeoutMs = 1000;
constexpr unsigned int kSendTimeoutMs = 2000;
// Reconnects start quickly, so a restarted console is found again at once, and back off to a
// pause that keeps an absent console from costing anything.
constexpr unsigned int kFirstRetryMs = 50;
constexpr unsigned int kMaxRetryMs = 2000;
constexpr int kReadPollMs = 1000;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr eventfd_t kStopSignal = 1;

int NewStopEvent()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "console link stop event");
    }
    return fd;
}

}  // namespace

CConsoleLink::CConsoleLink(const ConsoleAddress& address, Receiver receiver)
    : m_address(address), m_receiver(std::move(receiver)), m_stopEvent(NewStopEvent()), m_nFd(-1)
{
    m_thread = std::thread(&CConsoleLink::Run, this);
}

CConsoleLink::~CConsoleLink()
{
    // Only an overflow of the counter fails the write, and no run of stops comes near it.
    if (eventfd_write(m_stopEvent.Get(), kStopSignal) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "console link stop not signalled, error is %d", errno);
    }
    m_thread.join();
}

bool CConsoleLink::Send(const ConsoleMessage& message)
{
    const std::string line = EncodeConsoleMessage(message);
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_nFd < 0) {
        return false;
    }
    if (SendConsoleBytes(m_nFd, line, kSendTimeoutMs)) {
        return true;
    }
    // Part of the line may be out; only a new connection starts clean. The reader sees the
    // end of the stream and reconnects.
    shutdown(m_nFd, SHUT_RDWR);
    return false;
}

bool CConsoleLink::IsConnected()
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_nFd >= 0;
}

void CConsoleLink::Run()
{
    const std::string where = FormatConsoleAddress(m_address);
    unsigned int retryMs = kFirstRetryMs;
    bool reportedAbsent = false;
    while (true) {
        CUniqueFd fd(ConnectConsoleSocket(m_address, kConnectTimeoutMs));
        unsigned int pauseMs = kFirstRetryMs;
        if (fd.Valid()) {
            SG_LOG(ZYN_LOG_INFO, "console connected at %s", where.c_str());
            Attach(fd.Get());
            Serve(fd.Get());
            Detach();
            SG_LOG(ZYN_LOG_INFO, "console at %s went away", where.c_str());
            retryMs = kFirstRetryMs;
            reportedAbsent = false;
        } else {
            if (!reportedAbsent) {
                SG_LOG(ZYN_LOG_INFO, "no console at %s yet, error is %d", where.c_str(), errno);
                reportedAbsent = true;
            }
            pauseMs = retryMs;
            retryMs = std::min(retryMs * 2, kMaxRetryMs);
        }
        if (!Pause(pauseMs)) {
            return;
        }
    }
}

bool CConsoleLink::Pause(unsigned int ms)
{
    pollfd stop{m_stopEvent.Get(), POLLIN, 0};
    while (true) {
        const int ready = poll(&stop, 1, static_cast<int>(ms));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll that fails cannot be told from a stop; stopping is the safe reading.
        return ready == 0;
    }
}

void CConsoleLink::Serve(int fd)
{
    CConsoleLineSplitter splitter;
    while (true) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
        const int count = poll(ready, 2, kReadPollMs);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || ready[1].revents != 0) {
            return;
        }
        if (ready[0].revents == 0) {
            continue;
        }
        if (!ReadAvailable(fd, splitter)) {
            return;
        }
        Dispatch(splitter);
    }
}

bool CConsoleLink::ReadAvailable(int fd, CConsoleLineSplitter& splitter)
{
    char buffer[kReadChunk];
    while (true) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            if (!splitter.Append(buffer, static_cast<std::size_t>(got))) {
                SG_LOG(ZYN_LOG_ERROR, "console line too long, dropping the connection");
                return false;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void CConsoleLink::Dispatch(CConsoleLineSplitter& splitter)
{
    std::string line;
    while (splitter.Next(line)) {
        ConsoleMessage message;
        if (!DecodeConsoleMessage(line, message)) {
            SG_LOG(ZYN_LOG_ERROR, "console line dropped, not a message: %.80s", line.c_str());
            continue;
        }
        m_receiver(message);
    }
}

void CConsoleLink::Attach(int fd)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_nFd = fd;
}

void CConsoleLink::Detach()
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_nFd = -1;
}

}  // namespace detail
}  // namespace zyn
