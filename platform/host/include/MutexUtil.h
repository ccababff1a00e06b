#pragma once

#include <mutex>

#include "ZynExport.h"

namespace zyn {

// Non-recursive mutex; lock/unlock make it usable with std::lock_guard.
class ZYN_EXPORT CMutexUtil {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

}  // namespace zyn
