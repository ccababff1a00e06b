#pragma once

// Waits shared by the host's delivery threads (message channel, local hub).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zyn {
namespace detail {

// Blocks until the delivery in flight has returned, so a caller that just unregistered a
// receiver may free it. On the delivery thread itself that delivery is the caller's own frame.
inline void WaitForDeliveryEnd(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                               const bool& delivering, std::thread::id deliveryThread)
{
    if (std::this_thread::get_id() == deliveryThread) {
        return;
    }
    cond.wait(lock, [&] { return !delivering; });
}

// True when the queue drained and no delivery runs within the time-out.
template <typename Queue>
bool WaitForIdle(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 const Queue& queue, const bool& delivering, unsigned int timeoutMs)
{
    return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return queue.empty() && !delivering; });
}

}  // namespace detail
}  // namespace zyn
