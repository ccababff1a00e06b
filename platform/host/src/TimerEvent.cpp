#include "TimerEvent.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "SleepBinding.h"

namespace zyn {

namespace {

// 64-bit FNV-1a: stable across runs and builds, so a name always yields the same number.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr unsigned long kFirstTimerId = 1;
constexpr unsigned long kNoTimer = 0;

using Clock = std::chrono::steady_clock;

struct Timer {
    CTimerEvent* owner;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    // Every run records its sleeps where the thread that started the timer does.
    detail::CSleepBinding sleeps;
};

// The host's one timer thread, started with the first timer.
class CTimerThread {
public:
    unsigned long Start(CTimerEvent* owner, unsigned long intervalMs);
    bool Kill(CTimerEvent* owner, unsigned long timerId);
    void KillAll(CTimerEvent* owner);
    void Shutdown();

private:
    bool EnsureThread();
    void Loop();
    void Fire(std::unique_lock<std::mutex>& lock, std::map<unsigned long, Timer>::iterator timer);
    template <typename Predicate>
    void WaitUntilNotRunning(std::unique_lock<std::mutex>& lock, Predicate done);

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<unsigned long, Timer> m_timers;
    unsigned long m_nNextId = kFirstTimerId;
    CTimerEvent* m_pRunning = nullptr;
    unsigned long m_nRunningId = kNoTimer;
    bool m_bStop = false;
    std::thread m_thread;
};

// Joins the timer thread when the process exits.
class CTimerThreadExit {
public:
    explicit CTimerThreadExit(CTimerThread& timerThread) : m_timerThread(timerThread) {}
    ~CTimerThreadExit() { m_timerThread.Shutdown(); }

    CTimerThreadExit(const CTimerThreadExit&) = delete;
    CTimerThreadExit& operator=(const CTimerThreadExit&) = delete;

private:
    CTimerThread& m_timerThread;
};

CTimerThread& TimerThread()
{
    // Never destroyed: a timer client with static storage may be destroyed after the thread
    // was joined and must still find its (now idle) table.
    static CTimerThread* const s_pTimerThread = new CTimerThread();
    static const CTimerThreadExit s_exit(*s_pTimerThread);
    return *s_pTimerThread;
}

unsigned long CTimerThread::Start(CTimerEvent* owner, unsigned long intervalMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (intervalMs == 0 || m_bStop || !EnsureThread()) {
        return kNoTimer;
    }
    const std::chrono::milliseconds interval(intervalMs);
    const unsigned long timerId = m_nNextId++;
    m_timers.emplace(timerId, Timer{owner, interval, Clock::now() + interval,
                                    detail::CSleepBinding::OfCallingThread()});
    m_cond.notify_all();
    return timerId;
}

bool CTimerThread::Kill(CTimerEvent* owner, unsigned long timerId)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end() || found->second.owner != owner) {
        return false;
    }
    m_timers.erase(found);
    m_cond.notify_all();
    WaitUntilNotRunning(lock, [&] { return m_nRunningId != timerId; });
    return true;
}

void CTimerThread::KillAll(CTimerEvent* owner)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto timer = m_timers.begin(); timer != m_timers.end();) {
        timer = timer->second.owner == owner ? m_timers.erase(timer) : std::next(timer);
    }
    m_cond.notify_all();
    WaitUntilNotRunning(lock, [&] { return m_pRunning != owner; });
}

template <typename Predicate>
void CTimerThread::WaitUntilNotRunning(std::unique_lock<std::mutex>& lock, Predicate done)
{
    // On the timer thread the running call is the caller's own frame.
    if (std::this_thread::get_id() != m_thread.get_id()) {
        m_cond.wait(lock, done);
    }
}

void CTimerThread::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CTimerThread::EnsureThread()
{
    if (m_thread.joinable()) {
        return true;
    }
    try {
        m_thread = std::thread(&CTimerThread::Loop, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CTimerThread::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
        if (m_timers.empty()) {
            m_cond.wait(lock, [this] { return m_bStop || !m_timers.empty(); });
            continue;
        }
        auto earliest = m_timers.begin();
        for (auto timer = m_timers.begin(); timer != m_timers.end(); ++timer) {
            if (timer->second.due < earliest->second.due) {
                earliest = timer;
            }
        }
        // A copy: the timer may be killed while the thread waits for it.
        const Clock::time_point due = earliest->second.due;
        if (Clock::now() < due) {
            // Woken early by any change of the table or by the stop request.
            m_cond.wait_until(lock, due);
            continue;
        }
        Fire(lock, earliest);
    }
}

void CTimerThread::Fire(std::unique_lock<std::mutex>& lock,
                        std::map<unsigned long, Timer>::iterator timer)
{
    const unsigned long timerId = timer->first;
    CTimerEvent* owner = timer->second.owner;
    const detail::CSleepBinding sleeps = timer->second.sleeps;
    // The next run is due one interval after this one; runs missed while busy are dropped.
    const Clock::time_point now = Clock::now();
    timer->second.due += timer->second.interval;
    if (timer->second.due <= now) {
        timer->second.due = now + timer->second.interval;
    }
    m_pRunning = owner;
    m_nRunningId = timerId;
    lock.unlock();
    sleeps.Run([owner, timerId] { owner->timeEvent(timerId); });
    lock.lock();
    m_pRunning = nullptr;
    m_nRunningId = kNoTimer;
    m_cond.notify_all();
}

}  // namespace

unsigned long CTimerEvent::StringToMagicNum(const std::string& name)
{
    uint64_t hash = kFnvOffsetBasis;
    for (const char byte : name) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnvPrime;
    }
    return static_cast<unsigned long>(hash);
}

unsigned long CTimerEvent::startTimer(unsigned long intervalMs, unsigned long /*magic*/)
{
    return TimerThread().Start(this, intervalMs);
}

bool CTimerEvent::killTimer(unsigned long timerId)
{
    return TimerThread().Kill(this, timerId);
}

CTimerEvent::~CTimerEvent()
{
    TimerThread().KillAll(this);
}

}  // namespace zyn
