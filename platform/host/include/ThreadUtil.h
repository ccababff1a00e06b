#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "ZynExport.h"

namespace zyn {

// Thread base: run() is the body. The object joins its thread before it is destroyed; as the
// base destructor runs after the derived part is gone, a derived class waits for its thread
// (waitForThreadFinish) before its own members go.
class ZYN_EXPORT CThreadUtil {
public:
    CThreadUtil();
    virtual ~CThreadUtil();

    CThreadUtil(const CThreadUtil&) = delete;
    CThreadUtil& operator=(const CThreadUtil&) = delete;

    virtual void run() = 0;

    // 1 when the thread was started; a thread that ended is joined and started anew.
    int startThread();
    // True once the thread has ended (also when none was started).
    bool waitForThreadFinish();
    bool IsThreadRunning();
    // Names the calling thread.
    void SetThreadName(const std::string& name);
    static unsigned long GetCurrentThreadId();

private:
    void Body();

    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_bRunning;
};

}  // namespace zyn
