#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ConsoleOutboxLimits.h"
#include "ConsoleWire.h"
#include "OutboxSpool.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// What the channel sends goes through here: kept in the spool in order, and written to the
// console by the link's thread one line at a time, numbered, each removed only once the console
// acknowledged it; a new connection starts over from the oldest one kept. Senders on any thread
// keep messages while the link delivers; the lock guards the spool, never a wait on the console.
class CConsoleOutbox {
public:
    enum class Keeping { KEPT, TOO_LARGE, FAILED };

    // Throws std::system_error when no wake-up descriptor can be had.
    CConsoleOutbox(std::unique_ptr<COutboxSpool> spool, const OutboxLimits& limits);

    CConsoleOutbox(const CConsoleOutbox&) = delete;
    CConsoleOutbox& operator=(const CConsoleOutbox&) = delete;

    const std::string& Where() const { return m_strWhere; }
    const std::string& Origin() const { return m_strOrigin; }
    void SetLimits(const OutboxLimits& limits);

    // `durable`: on the disk before this returns, for a console that is away. Past a bound the
    // oldest messages are dropped and counted.
    Keeping Keep(const ConsoleMessage& message, bool durable);

    // Readable while something may be waiting; the link clears it before it looks.
    int WakeFd() const { return m_wake.Get(); }
    void ClearWake();
    // A new connection: everything not acknowledged goes out again, oldest first.
    void Rewind();
    // What is kept, written or not.
    std::size_t Kept();
    // Something is kept that this connection has not had yet.
    bool HasPending();
    // The next line to write: the oldest message this connection has not had, after the count
    // of dropped messages is kept as an error event. Written() says it went out whole.
    bool Next(std::string& line);
    void Written();
    // The console holds every message up to `seq`; false, and nothing changed, for a number
    // never handed out.
    bool Acknowledge(uint64_t seq);
    // What was kept for a connected console becomes durable once it is no longer connected.
    void Sync();

private:
    // The dropped count becomes a message of its own, in order with the rest.
    void KeepDroppedReport();
    void Wake();

    const std::string m_strWhere;
    const std::string m_strOrigin;
    std::mutex m_mutex;
    std::unique_ptr<COutboxSpool> m_pSpool;  // guarded by m_mutex
    OutboxLimits m_limits;                   // guarded by m_mutex
    uint64_t m_nSent = 0;                    // guarded by m_mutex: the last this connection had
    uint64_t m_nFlight = 0;                  // guarded by m_mutex: the number being written
    // guarded by m_mutex: the count could not be kept; it waits for a message that can be.
    bool m_bReportRefused = false;
    CUniqueFd m_wake;
};

// The error event that tells the console how many messages it will never get.
ConsoleMessage OutboxDroppedEvent(uint64_t dropped, const OutboxLimits& limits);

}  // namespace detail
}  // namespace zyn
