/*
 * Holds outgoing messages in a spool until the console acknowledges them, and hands them out as
 * numbered lines. Next() notes the line being written in m_nFlight, Written() moves m_nSent up to
 * it, and Rewind() sets m_nSent back to 0 so that what is kept goes out again. Records leave on
 * Acknowledge() or when room is needed, and the count of those dropped becomes an error event in
 * the same spool. Senders signal an eventfd after keeping a message, which wakes the link's poll.
 */
#include "ConsoleOutbox.h"

#include <json/json.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "HostLog.h"

namespace zyn {
namespace detail {

namespace {

constexpr char kLogSource[] = "ConsoleOutbox";
constexpr char kErrorEventMsg[] = "T_MSG_QUORVANE_APPERROR";
constexpr char kErrorLevel[] = "error";
constexpr char kDroppedSubType[] = "OutboxDropped";
constexpr eventfd_t kWakeSignal = 1;

int NewWakeEvent()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "outbox wake-up event");
    }
    return fd;
}

}  // namespace

ConsoleMessage OutboxDroppedEvent(uint64_t dropped, const OutboxLimits& limits)
{
    Json::Value body(Json::objectValue);
    body["info"] = std::to_string(dropped) +
                   " messages dropped while the console was away: the outbox keeps at most " +
                   std::to_string(limits.maxMessages) + " messages or " +
                   std::to_string(limits.maxBytes) + " bytes";
    body["level"] = kErrorLevel;
    body["subType"] = kDroppedSubType;
    return ConsoleMessage{kErrorEventMsg, body.toStyledString(), std::string(),
                          ConsoleChannel::SERVER};
}

// Where and origin are read before the spool is moved from. This relies on their being declared
// ahead of m_pSpool, since members are initialised in declaration order.
CConsoleOutbox::CConsoleOutbox(std::unique_ptr<COutboxSpool> spool, const OutboxLimits& limits)
    : m_strWhere(spool->Where()),
      m_strOrigin(spool->Origin()),
      m_pSpool(std::move(spool)),
      m_limits(limits),
      m_wake(NewWakeEvent())
{
}

void CConsoleOutbox::SetLimits(const OutboxLimits& limits)
{
    // Nothing kept is dropped here; a lower bound takes effect at the next Keep().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

CConsoleOutbox::Keeping CConsoleOutbox::Keep(const ConsoleMessage& message, bool durable)
{
    const std::string line = EncodeConsoleMessage(message);
    const uint64_t bytes = COutboxSpool::RecordBytes(line);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without this check a message too big for an empty outbox would first push out everything
        // kept, and with maxMessages 0 the loop's condition would hold even with no records left.
        if (bytes > m_limits.maxBytes || m_limits.maxMessages == 0) {
            return Keeping::TOO_LARGE;
        }
        // A message written and not yet acknowledged counts as dropped too: the console may
        // never have recorded it.
        while (m_pSpool->Count() >= m_limits.maxMessages ||
               m_pSpool->Bytes() + bytes > m_limits.maxBytes) {
            // With maxBytes 1000, 900 bytes kept in records of 300 and a new one of 250, one
            // record goes: 600 + 250 fits.
            m_pSpool->PopFront(1);
        }
        if (!m_pSpool->Append(line, durable)) {
            return Keeping::FAILED;
        }
        // The spool takes records again, so a dropped count that could not be kept is worth
        // another try.
        m_bReportRefused = false;
    }
    Wake();
    return Keeping::KEPT;
}

void CConsoleOutbox::Wake()
{
    if (eventfd_write(m_wake.Get(), kWakeSignal) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "outbox wake-up not signalled, error is %d", errno);
    }
}

void CConsoleOutbox::ClearWake()
{
    eventfd_t ignored = 0;
    // One read sets the counter to 0 however many messages raised it; with nothing signalled the
    // non-blocking read just fails.
    static_cast<void>(eventfd_read(m_wake.Get(), &ignored));
}

void CConsoleOutbox::Rewind()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nSent = 0;
}

std::size_t CConsoleOutbox::Kept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pSpool->Count();
}

bool CConsoleOutbox::HasPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The newest record is the last one: records leave from the front only.
    return (m_pSpool->Dropped() > 0 && !m_bReportRefused) ||
           (m_pSpool->Count() > 0 && m_pSpool->LastSeq() > m_nSent);
}

bool CConsoleOutbox::Next(std::string& line)
{
    // Must come before the lock, as it takes the same non-recursive mutex.
    KeepDroppedReport();
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t seq = 0;
    if (!m_pSpool->Next(m_nSent, line, seq)) {
        if (m_pSpool->Count() > 0 && m_pSpool->LastSeq() > m_nSent) {
            SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: a message could not be read, error is %d",
                   m_strWhere.c_str(), errno);
        }
        m_nFlight = 0;
        return false;
    }
    line = StampConsoleLine(line, m_strOrigin, seq);
    m_nFlight = seq;
    return true;
}

// Only the link's thread calls this; a sender may add to the count meanwhile, and what it adds
// is told the next time.
void CConsoleOutbox::KeepDroppedReport()
{
    uint64_t dropped = 0;
    OutboxLimits limits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = m_bReportRefused ? 0 : m_pSpool->Dropped();
        limits = m_limits;
    }
    if (dropped == 0) {
        return;
    }
    const std::string line = EncodeConsoleMessage(OutboxDroppedEvent(dropped, limits));
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Past the bound by this one message, or it would drop another and need a report itself.
        if (m_pSpool->Append(line, false)) {
            // Subtracted, not set to 0: if 5 are reported and 2 more were dropped meanwhile, 7 - 5
            // leaves 2 for the next report.
            m_pSpool->SetDropped(m_pSpool->Dropped() - dropped);
            return;
        }
        error = errno;
        // Keeps Next() from trying again on every turn, and HasPending() from making the link's
        // poll spin; a successful Keep() lifts it.
        m_bReportRefused = true;
    }
    SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: the dropped count not kept, error is %d",
           m_strWhere.c_str(), error);
}

void CConsoleOutbox::Written()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With nothing in flight m_nFlight is 0, and the maximum leaves the mark where it was.
    m_nSent = std::max(m_nSent, m_nFlight);
    m_nFlight = 0;
}

bool CConsoleOutbox::Acknowledge(uint64_t seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (seq > m_pSpool->LastSeq()) {
        return false;
    }
    m_pSpool->PopThrough(seq);
    return true;
}

void CConsoleOutbox::Sync()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSpool->Sync();
}

}  // namespace detail
}  // namespace zyn
