#include "StopEvent.h"

#include <chrono>

#include "HostTestControl.h"

namespace zyn {

void CStopEvent::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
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
    if (test::RecordSleepIfRecording(test::SleepCall::WAIT, milliseconds)) {
        return !IsStopRequested();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The steady clock: a change of the wall clock neither shortens nor stretches the wait.
    return !m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return m_bStop; });
}

}  // namespace zyn
