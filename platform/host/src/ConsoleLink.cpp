/*
 * Keeps one console connected from a single thread: connect, serve, pause, and start again until a
 * stop is requested. While serving, one poll loop watches the stream, the stop event and the
 * outbox's wake-up; incoming bytes become lines, then messages, and go to the outbox as
 * acknowledgements or to the receiver, while outgoing lines are pulled from the outbox. The stop
 * event is not read anywhere here, so once the destructor signals it, later waits on it end at
 * once. The receiver runs on this thread, so a slow one holds up reading and sending alike.
 */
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
                           std::unique_ptr<const CConsoleTrust> trust,
                           std::shared_ptr<CConsoleOutbox> outbox, Receiver receiver)
    : m_address(address),
      m_strWhere(FormatConsoleAddress(address)),
      m_pTrust(std::move(trust)),
      m_pOutbox(std::move(outbox)),
      m_receiver(std::move(receiver)),
      m_stopEvent(NewStopEvent())
{
    // Started in the body, when every member that Run() uses has been initialised.
    m_thread = std::thread(&CConsoleLink::Run, this);
}

CConsoleLink::~CConsoleLink()
{
    // Only an overflow of the counter fails the write, and no run of stops comes near it.
    if (eventfd_write(m_stopEvent.Get(), kStopSignal) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "console link stop not signalled, error is %d", errno);
    }
    // Members are destroyed after this body, so the thread must have ended first. The link must
    // therefore not be destroyed from within the receiver, where the thread would join itself.
    m_thread.join();
}

void CConsoleLink::Run()
{
    unsigned int retryMs = kFirstRetryMs;
    // Kept across rounds, so an absent console is logged once and not on each retry.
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
            // Failed rounds wait 50, 100, 200, 400, 800, 1600 and then 2000 ms, as 3200 is cut to
            // the maximum.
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
    // What the last console took and did not acknowledge, this one gets again.
    m_pOutbox->Rewind();
    m_bConnected.store(true);
    Serve(stream);
    m_bConnected.store(false);
    m_pOutbox->Sync();
    // A reason left in the stream marks a refusal and lets the backoff grow. A stop ends Serve()
    // as well and is noticed by Run() in Pause().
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
        // ConnectConsoleSocket() sets ECANCELED when the stop event ended its wait, which tells a
        // stop from an absent console.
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
            // Run() holds the stream until its round ends, so without this a refused one would
            // live on through the pause.
            stream.reset();
            return Reach::REFUSED;
    }
}

bool CConsoleLink::Pause(unsigned int ms)
{
    // Polling the stop event instead of sleeping lets a stop cut the pause short; with `ms` 0 this
    // is a plain check for a stop.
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

// One line goes out per turn, so what the console sends is read between the lines of a long
// backlog.
void CConsoleLink::Serve(IConsoleStream& stream)
{
    // One splitter per connection, so a line cut off by a disconnect is not joined to the next
    // connection's first bytes.
    CConsoleLineSplitter splitter;
    while (true) {
        pollfd ready[3] = {{stream.Fd(), POLLIN, 0},
                           {m_stopEvent.Get(), POLLIN, 0},
                           {m_pOutbox->WakeFd(), POLLIN, 0}};
        // With something pending the poll only looks and does not wait, so a backlog keeps moving.
        const int count = poll(ready, 3, m_pOutbox->HasPending() ? 0 : kReadPollMs);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || ready[1].revents != 0) {
            return;
        }
        if (ready[2].revents != 0) {
            m_pOutbox->ClearWake();
        }
        // Any event counts, POLLHUP and POLLERR included, so the read is what finds a hang-up.
        if (ready[0].revents != 0) {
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
        if (!Deliver(stream)) {
            return;
        }
    }
}

bool CConsoleLink::Deliver(IConsoleStream& stream)
{
    std::string line;
    if (!m_pOutbox->Next(line)) {
        return true;
    }
    if (WriteConsoleStream(stream, line, kSendTimeoutMs, m_stopEvent.Get())) {
        m_pOutbox->Written();
        return true;
    }
    shutdown(stream.Fd(), SHUT_RDWR);
    // A stop makes the write fail too; it is no fault of the console and skips the error below.
    if (!Pause(0)) {
        return false;
    }
    SG_LOG(ZYN_LOG_ERROR, "console at %s did not take a message in time, reconnecting",
           m_strWhere.c_str());
    return false;
}

void CConsoleLink::Dispatch(CConsoleLineSplitter& splitter)
{
    std::string line;
    while (splitter.Next(line)) {
        ConsoleMessage message;
        ConsoleNumber number;
        if (!DecodeConsoleMessage(line, message, number)) {
            SG_LOG(ZYN_LOG_ERROR, "console line dropped, not a message: %.80s", line.c_str());
            continue;
        }
        if (message.name == kConsoleAckMsg) {
            Acknowledged(number);
            continue;
        }
        m_receiver(message);
    }
}

void CConsoleLink::Acknowledged(const ConsoleNumber& ack)
{
    // Another origin's number counts another spool's messages; applied here it could remove lines
    // this console never acknowledged.
    if (ack.origin != m_pOutbox->Origin()) {
        SG_LOG(ZYN_LOG_ERROR, "console acknowledgement for another origin dropped: %.40s",
               ack.origin.c_str());
        return;
    }
    if (!m_pOutbox->Acknowledge(ack.seq)) {
        SG_LOG(ZYN_LOG_ERROR, "console acknowledged message %llu, which was never sent",
               static_cast<unsigned long long>(ack.seq));
    }
}

}  // namespace detail
}  // namespace zyn
