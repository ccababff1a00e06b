/*
 * A stop flag that threads can poll or wait on, with wakers for threads blocked elsewhere. A
 * thread-local pointer, set by CThreadStopBinding, lets code ask about its own thread's stop
 * without being handed the event.
 */
#include "StopEvent.h"

#include <algorithm>
#include <chrono>

#include "HostTestControl.h"

namespace zyn {

namespace {

thread_local CStopEvent* t_pBoundStop = nullptr;

}  // namespace

void CStopEvent::RequestStop()
{
    {
        // Wakers run with this mutex held, so one that calls back into the same event would
        // deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        // Under the lock: a waker removed after this cannot be running any more.
        for (const std::function<void()>* waker : m_wakers) {
            (*waker)();
        }
    }
    m_cond.notify_all();
}

void CStopEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = false;
}

bool CStopEvent::IsStopRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

bool CStopEvent::WaitFor(unsigned int milliseconds)
{
    // A recorded wait returns at once. The flag is read afterwards, so a stop requested while
    // recording still gives false.
    if (test::RecordSleepIfRecording(test::SleepCall::WAIT, milliseconds)) {
        return !IsStopRequested();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The steady clock: a change of the wall clock neither shortens nor stretches the wait.
    return !m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return m_bStop; });
}

bool CStopEvent::AddWaker(const std::function<void()>* waker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under the same lock as the insertion, so a stop either finds the waker in the list
    // or is reported here.
    if (m_bStop) {
        return false;
    }
    m_wakers.push_back(waker);
    return true;
}

void CStopEvent::RemoveWaker(const std::function<void()>* waker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wakers.erase(std::remove(m_wakers.begin(), m_wakers.end(), waker), m_wakers.end());
}

CThreadStopBinding::CThreadStopBinding(CStopEvent& stop) : m_pPrevious(t_pBoundStop)
{
    // Bindings of one thread must end in reverse order, since each puts back the pointer it found.
    t_pBoundStop = &stop;
}

CThreadStopBinding::~CThreadStopBinding()
{
    t_pBoundStop = m_pPrevious;
}

CStopEvent* GetThreadStopEvent()
{
    return t_pBoundStop;
}

bool IsThreadStopRequested()
{
    const CStopEvent* stop = t_pBoundStop;
    return stop != nullptr && stop->IsStopRequested();
}

}  // namespace zyn
