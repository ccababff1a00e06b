#include "ConsoleLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ConsoleStreamIo.h"
#include "HostLog.h"

namespace zyn {
namespace detail {

namespace {

constexpr char kLogSource[] = "ConsoleLink";
constexpr unsigned int kConnectTimeoutMs = 1000;
constexpr unsigned int kOpenTimeoutMs = 2000;
constexpr unsigned int kSendTimeoutMs = 2000;
// Reconnects start quickly, so a restarted console is found again at once, and back off to a
// pause that keeps an absent or refused console from costing anything.
constexpr unsigned int kFirstRetryMs = 50;
constexpr unsigned int kMaxRetryMs = 2000;
constexpr int kReadPollMs = 1000;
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

CConsoleLink::CConsoleLink(const ConsoleAddress& address,
                           std::unique_ptr<const CConsoleTrust> trust, Receiver receiver)
    : m_address(address),
      m_strWhere(FormatConsoleAddress(address)),
      m_pTrust(std::move(trust)),
      m_receiver(std::move(receiver)),
      m_stopEvent(NewStopEvent()),
      m_pStream(nullptr)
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
    if (m_pStream == nullptr) {
        return false;
    }
    if (WriteConsoleStream(*m_pStream, line, kSendTimeoutMs)) {
        return true;
    }
    // Part of the line may be out; only a new connection starts clean. The reader sees the
    // end of the stream and reconnects.
    shutdown(m_pStream->Fd(), SHUT_RDWR);
    return false;
}

bool CConsoleLink::IsConnected()
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_pStream != nullptr;
}

void CConsoleLink::Run()
{
    unsigned int retryMs = kFirstRetryMs;
    bool reportedAbsent = false;
    while (true) {
        std::unique_ptr<IConsoleStream> stream;
        const Reach reach = Connect(stream, reportedAbsent);
        if (reach == Reach::STOPPED) {
            return;
        }
        unsigned int pauseMs = kFirstRetryMs;
        if (reach == Reach::CONNECTED && Session(*stream)) {
            retryMs = kFirstRetryMs;
            reportedAbsent = false;
        } else {
            pauseMs = retryMs;
            retryMs = std::min(retryMs * 2, kMaxRetryMs);
        }
        if (!Pause(pauseMs)) {
            return;
        }
    }
}

bool CConsoleLink::Session(IConsoleStream& stream)
{
    SG_LOG(ZYN_LOG_INFO, "console connected at %s", m_strWhere.c_str());
    Attach(&stream);
    Serve(stream);
    Attach(nullptr);
    const std::string broken = stream.Refusal();
    if (broken.empty()) {
        SG_LOG(ZYN_LOG_INFO, "console at %s went away", m_strWhere.c_str());
        return true;
    }
    SG_LOG(ZYN_LOG_ERROR, "console at %s refused this agent: %s", m_strWhere.c_str(),
           broken.c_str());
    return false;
}

CConsoleLink::Reach CConsoleLink::Connect(std::unique_ptr<IConsoleStream>& stream,
                                          bool& reportedAbsent)
{
    const int fd = ConnectConsoleSocket(m_address, kConnectTimeoutMs, m_stopEvent.Get());
    if (fd < 0) {
        if (errno == ECANCELED) {
            return Reach::STOPPED;
        }
        if (!reportedAbsent) {
            SG_LOG(ZYN_LOG_INFO, "no console at %s yet, error is %d", m_strWhere.c_str(), errno);
            reportedAbsent = true;
        }
        return Reach::ABSENT;
    }
    stream = m_pTrust->Wrap(fd);
    std::string why;
    switch (OpenConsoleStream(*stream, kOpenTimeoutMs, m_stopEvent.Get(), why)) {
        case StreamOpening::OPENED:
            return Reach::CONNECTED;
        case StreamOpening::STOPPED:
            return Reach::STOPPED;
        case StreamOpening::REFUSED:
        case StreamOpening::TIMED_OUT:
        default:
            SG_LOG(ZYN_LOG_ERROR, "console at %s refused: %s", m_strWhere.c_str(), why.c_str());
            stream.reset();
            return Reach::REFUSED;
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

void CConsoleLink::Serve(IConsoleStream& stream)
{
    CConsoleLineSplitter splitter;
    while (true) {
        pollfd ready[2] = {{stream.Fd(), POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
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
        const StreamLines state = ReadConsoleLines(stream, splitter);
        if (state == StreamLines::TOO_LONG) {
            SG_LOG(ZYN_LOG_ERROR, "console line too long, dropping the connection");
        }
        // Whole lines that came before the end are still the console's.
        Dispatch(splitter);
        if (state != StreamLines::OPEN) {
            return;
        }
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

void CConsoleLink::Attach(IConsoleStream* stream)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_pStream = stream;
}

}  // namespace detail
}  // namespace zyn
