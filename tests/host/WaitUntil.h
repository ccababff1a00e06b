#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hosttest {

// Polls until the condition holds or the limit passes; false in the second case.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    constexpr std::chrono::milliseconds kPoll{5};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace hosttest
