#pragma once

#include <mutex>

#include "ZynExport.h"

namespace zyn {

namespace detail {
// Tells a test's observer, if one is set, that the calling thread is about to wait for `mutex`.
ZYN_EXPORT void NoteMutexWait(const void* mutex);
}  // namespace detail

// Non-recursive mutex; lock/unlock make it usable with std::lock_guard.
class ZYN_EXPORT CMutexUtil {
public:
    void lock()
    {
        if (!m_mutex.try_lock()) {
            detail::NoteMutexWait(this);
            m_mutex.lock();
        }
    }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

}  // namespace zyn
