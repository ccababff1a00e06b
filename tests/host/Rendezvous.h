#pragma once

// Meeting points between a test and the host threads that call back into it; every wait is
// bounded so a broken host fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace hosttest {

constexpr std::chrono::milliseconds kWaitLimit{5000};

// Values handed over by calls on other threads, with the thread each call ran on.
template <typename T>
class CallLog {
public:
    void Add(const T& value)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_values.push_back(value);
            m_threads.push_back(std::this_thread::get_id());
        }
        m_cond.notify_all();
    }

    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = kWaitLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_values.size() >= count; });
    }

    std::vector<T> Values() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<T> m_values;
    std::vector<std::thread::id> m_threads;
};

// Holds a callback inside the host until the test opens it.
class Gate {
public:
    // Called on the host's thread: blocks until Open (or the limit).
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bEntered = true;
        m_cond.notify_all();
        m_cond.wait_for(lock, kWaitLimit, [this] { return m_bOpen; });
        m_bLeft = true;
    }

    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kWaitLimit, [this] { return m_bEntered; });
    }

    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cond.notify_all();
    }

    bool Left() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bLeft;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bEntered = false;
    bool m_bOpen = false;
    bool m_bLeft = false;
};

}  // namespace hosttest
