#include "ConsoleOutbox.h"

#include <json/json.h>
#include <sys/eventfd.h>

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

CConsoleOutbox::CConsoleOutbox(std::unique_ptr<COutboxSpool> spool, const OutboxLimits& limits)
    : m_strWhere(spool->Where()),
      m_pSpool(std::move(spool)),
      m_limits(limits),
      m_wake(NewWakeEvent())
{
}

void CConsoleOutbox::SetLimits(const OutboxLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
}

CConsoleOutbox::Keeping CConsoleOutbox::Keep(const ConsoleMessage& message, bool durable)
{
    const std::string line = EncodeConsoleMessage(message);
    const uint64_t bytes = COutboxSpool::RecordBytes(line);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bytes > m_limits.maxBytes || m_limits.maxMessages == 0) {
            return Keeping::TOO_LARGE;
        }
        // The record in flight may be among those dropped; Written() then takes it back from
        // the count.
        while (m_pSpool->Count() >= m_limits.maxMessages ||
               m_pSpool->Bytes() + bytes > m_limits.maxBytes) {
            m_pSpool->PopFront(1);
        }
        if (!m_pSpool->Append(line, durable)) {
            return Keeping::FAILED;
        }
    }
    if (eventfd_write(m_wake.Get(), kWakeSignal) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "outbox wake-up not signalled, error is %d", errno);
    }
    return Keeping::KEPT;
}

void CConsoleOutbox::ClearWake()
{
    eventfd_t ignored = 0;
    static_cast<void>(eventfd_read(m_wake.Get(), &ignored));
}

bool CConsoleOutbox::HasPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pSpool->Dropped() > 0 || m_pSpool->Count() > 0;
}

bool CConsoleOutbox::Next(std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pSpool->Dropped() > 0) {
        m_flight = Flight::REPORT;
        m_nFlight = m_pSpool->Dropped();
        line = EncodeConsoleMessage(OutboxDroppedEvent(m_nFlight, m_limits));
        return true;
    }
    uint64_t id = 0;
    if (!m_pSpool->Front(line, id)) {
        if (m_pSpool->Count() > 0) {
            SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: a message could not be read, error is %d",
                   m_strWhere.c_str(), errno);
        }
        m_flight = Flight::NONE;
        return false;
    }
    m_flight = Flight::RECORD;
    m_nFlight = id;
    return true;
}

void CConsoleOutbox::Written()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t dropped = m_pSpool->Dropped();
    if (m_flight == Flight::REPORT) {
        // What was dropped meanwhile is still to be told.
        m_pSpool->SetDropped(dropped - m_nFlight);
    } else if (m_flight == Flight::RECORD && m_pSpool->FrontId() == m_nFlight) {
        m_pSpool->PopFront(0);
    } else if (m_flight == Flight::RECORD && dropped > 0) {
        // Dropped for the bound while it was being written: it reached the console after all.
        m_pSpool->SetDropped(dropped - 1);
    }
    m_flight = Flight::NONE;
}

void CConsoleOutbox::Sync()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSpool->Sync();
}

}  // namespace detail
}  // namespace zyn
