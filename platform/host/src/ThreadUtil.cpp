/*
 * Runs an object's run() on a thread of its own, one run at a time, and lets the object be started
 * again afterwards. m_mutex covers m_thread during start, wait and destruction. m_bRunning is
 * atomic and is cleared by Body without the mutex, so a caller can hold the mutex while joining.
 */
#include "ThreadUtil.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "SleepBinding.h"

namespace zyn {

namespace {

constexpr int kStarted = 1;
constexpr int kNotStarted = 0;
// The kernel keeps 16 bytes of a thread's name, the terminating zero included.
constexpr std::size_t kMaxThreadNameLength = 15;

}  // namespace

CThreadUtil::CThreadUtil() : m_bRunning(false) {}

CThreadUtil::~CThreadUtil()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        return;
    }
    // A body that destroys its own object cannot join itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    m_thread.join();
}

int CThreadUtil::startThread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRunning.load()) {
        return kNotStarted;
    }
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // ends the process.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Set before the thread exists; set afterwards, it could overwrite the false stored by a body
    // that had already finished.
    m_bRunning.store(true);
    try {
        // The new thread records its sleeps where its starter does.
        m_thread = std::thread([this, sleeps = detail::CSleepBinding::OfCallingThread()] {
            sleeps.Run([this] { Body(); });
        });
    } catch (const std::system_error&) {
        m_bRunning.store(false);
        return kNotStarted;
    }
    return kStarted;
}

bool CThreadUtil::waitForThreadFinish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        return true;
    }
    // Called from inside run(), a join would wait for itself, so the answer is false.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        return false;
    }
    m_thread.join();
    return true;
}

bool CThreadUtil::IsThreadRunning()
{
    return m_bRunning.load();
}

void CThreadUtil::SetThreadName(const std::string& name)
{
    // pthread_setname_np refuses a longer name outright, so it is cut first.
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
}

unsigned long CThreadUtil::GetCurrentThreadId()
{
    return static_cast<unsigned long>(gettid());
}

void CThreadUtil::Body()
{
    run();
    m_bRunning.store(false);
}

}  // namespace zyn
