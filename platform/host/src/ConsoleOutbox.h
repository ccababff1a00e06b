#pragma once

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
// console by the link's thread one line at a time, each removed only once it is out. Senders on
// any thread keep messages while the link delivers; the lock guards the spool, never a wait on
// the console.
class CConsoleOutbox {
public:
    enum class Keeping { KEPT, TOO_LARGE, FAILED };

    // Throws std::system_error when no wake-up descriptor can be had.
    CConsoleOutbox(std::unique_ptr<COutboxSpool> spool, const OutboxLimits& limits);

    CConsoleOutbox(const CConsoleOutbox&) = delete;
    CConsoleOutbox& operator=(const CConsoleOutbox&) = delete;

    const std::string& Where() const { return m_strWhere; }
    void SetLimits(const OutboxLimits& limits);

    // `durable`: on the disk before this returns, for a console that is away. Past a bound the
    // oldest messages are dropped and counted.
    Keeping Keep(const ConsoleMessage& message, bool durable);

    // Readable while something may be waiting; the link clears it before it looks.
    int WakeFd() const { return m_wake.Get(); }
    void ClearWake();
    bool HasPending();
    // The next line to write: the count of dropped messages as an error event first, then the
    // oldest message. It stays kept until Written() says it went out whole.
    bool Next(std::string& line);
    void Written();
    // What was kept for a connected console becomes durable once it is no longer connected.
    void Sync();

private:
    enum class Flight { NONE, REPORT, RECORD };

    const std::string m_strWhere;
    std::mutex m_mutex;
    std::unique_ptr<COutboxSpool> m_pSpool;  // guarded by m_mutex
    OutboxLimits m_limits;                   // guarded by m_mutex
    Flight m_flight = Flight::NONE;          // guarded by m_mutex
    uint64_t m_nFlight = 0;                  // guarded by m_mutex: the record's id or the count
    CUniqueFd m_wake;
};

// The error event that tells the console how many messages it will never get.
ConsoleMessage OutboxDroppedEvent(uint64_t dropped, const OutboxLimits& limits);

}  // namespace detail
}  // namespace zyn
