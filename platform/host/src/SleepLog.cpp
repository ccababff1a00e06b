/*
 * Collects the sleeps reported to one log, from several threads at once, with a mutex around all
 * of its state. Add checks that the log is open, counts the call and then runs the optional action
 * on the sleeping thread. The call list and the per-amount counts are capped, while the number of
 * calls and the total time go on growing.
 */
#include "SleepLog.h"

#include <utility>

namespace zyn {
namespace detail {
namespace {

constexpr unsigned long long kMillisecondsPerSecond = 1000;

unsigned long long MillisecondsOf(const test::SleepCall& call)
{
    switch (call.kind) {
        case test::SleepCall::SECONDS:
            return call.amount * kMillisecondsPerSecond;
        case test::SleepCall::MILLISECONDS:
        case test::SleepCall::WAIT:
            return call.amount;
        // A loop pause adds nothing to the total: 2 seconds, 30 milliseconds and one loop pause
        // make 2030.
        case test::SleepCall::LOOP:
            break;
    }
    return 0;
}

}  // namespace

// The action runs outside the lock: it may take its time, and other threads keep recording.
bool CSleepLog::Add(const test::SleepCall& call)
{
    std::function<void(const test::SleepCall&)> whileAsleep;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bOpen) {
            return false;
        }
        Count(call);
        // The copy lets SetWhileAsleep replace the action on another thread while this one is
        // still running it.
        whileAsleep = m_whileAsleep;
    }
    if (whileAsleep) {
        whileAsleep(call);
    }
    return true;
}

void CSleepLog::Count(const test::SleepCall& call)
{
    ++m_nCalls;
    m_nTotalMs += MillisecondsOf(call);
    if (m_calls.size() < test::kMaxKeptSleepCalls) {
        m_calls.push_back(call);
    }
    const CallKey key(call.kind, call.amount);
    const auto counted = m_counts.find(key);
    // A pair already in the map goes on counting when the map is full. Only new pairs are turned
    // away, and CountOf gives 0 for those.
    if (counted != m_counts.end()) {
        ++counted->second;
    } else if (m_counts.size() < test::kMaxCountedSleepAmounts) {
        m_counts.emplace(key, 1);
    }
}

void CSleepLog::SetWhileAsleep(std::function<void(const test::SleepCall&)> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whileAsleep = std::move(action);
}

void CSleepLog::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = false;
}

bool CSleepLog::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bOpen;
}

std::vector<test::SleepCall> CSleepLog::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::size_t CSleepLog::CallCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCalls;
}

unsigned long long CSleepLog::TotalMilliseconds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nTotalMs;
}

std::size_t CSleepLog::CountOf(test::SleepCall::Kind kind, unsigned long amount) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto counted = m_counts.find(CallKey(kind, amount));
    return counted != m_counts.end() ? counted->second : 0;
}

void CSleepLog::Clear()
{
    // The open state and the action stay as they are.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_counts.clear();
    m_nCalls = 0;
    m_nTotalMs = 0;
}

}  // namespace detail
}  // namespace zyn
