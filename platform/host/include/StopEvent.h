#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "ZynExport.h"

namespace zyn {

// A stop request that ends the waits on it at once, from any thread. Waits of up to 49 days
// fit one call.
class ZYN_EXPORT CStopEvent {
public:
    CStopEvent() = default;

    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;

    void RequestStop();
    // Clears a stop request, so the owner can run again.
    void Reset();
    bool IsStopRequested() const;
    // True when the whole time passed; false once a stop is requested, also one made before
    // the call.
    bool WaitFor(unsigned int milliseconds);

    // Something blocked outside this event (a transfer in its poll) that a stop must wake. The
    // waker runs under the event's lock and must not block; it stays the caller's and is
    // registered until removed. False, with nothing registered, once a stop is requested.
    bool AddWaker(const std::function<void()>* waker);
    void RemoveWaker(const std::function<void()>* waker);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bStop = false;
    std::vector<const std::function<void()>*> m_wakers;
};

// Binds a stop event to the calling thread while it lives (bindings nest): the host's blocking
// calls made on that thread, an HTTP transfer, end early once that stop is requested.
class ZYN_EXPORT CThreadStopBinding {
public:
    explicit CThreadStopBinding(CStopEvent& stop);
    ~CThreadStopBinding();

    CThreadStopBinding(const CThreadStopBinding&) = delete;
    CThreadStopBinding& operator=(const CThreadStopBinding&) = delete;

private:
    CStopEvent* m_pPrevious;
};

// The stop bound to the calling thread; null when none is.
ZYN_EXPORT CStopEvent* GetThreadStopEvent();
// True when a stop is bound to the calling thread and requested.
ZYN_EXPORT bool IsThreadStopRequested();

}  // namespace zyn
