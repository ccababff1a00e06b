#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zyn {
namespace detail {

// A test's callback on a host path that runs on the module's threads. Read without a lock on
// every pass: a test sets and removes it while none of the threads it watches runs.
template <typename... Args>
class CTestObserver {
public:
    using Callback = std::function<void(Args...)>;

    void Set(Callback callback)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<const Callback> next =
            callback ? std::make_unique<const Callback>(std::move(callback)) : nullptr;
        m_pCurrent.store(next.get());
        m_pOwned.swap(next);
    }

    void Notify(Args... args) const
    {
        const Callback* callback = m_pCurrent.load();
        if (callback != nullptr) {
            (*callback)(args...);
        }
    }

private:
    std::mutex m_mutex;  // serialises Set
    std::atomic<const Callback*> m_pCurrent{nullptr};
    std::unique_ptr<const Callback> m_pOwned;
};

}  // namespace detail
}  // namespace zyn
