#include "MutexUtil.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "HostTestControl.h"

namespace zyn {
namespace {

using Observer = std::function<void(const void*)>;

// Read without a lock on every contended lock: a test sets and removes it while none of the
// threads it watches runs.
std::atomic<const Observer*> s_pObserver{nullptr};

std::unique_ptr<const Observer>& ObserverStore()
{
    static std::unique_ptr<const Observer> s_store;
    return s_store;
}

}  // namespace

namespace detail {

void NoteMutexWait(const void* mutex)
{
    const Observer* observer = s_pObserver.load();
    if (observer != nullptr) {
        (*observer)(mutex);
    }
}

}  // namespace detail

namespace test {

void SetMutexWaitObserver(std::function<void(const void* mutex)> observer)
{
    static std::mutex s_setMutex;
    std::lock_guard<std::mutex> lock(s_setMutex);
    std::unique_ptr<const Observer> next =
        observer ? std::make_unique<const Observer>(std::move(observer)) : nullptr;
    s_pObserver.store(next.get());
    ObserverStore().swap(next);
}

}  // namespace test
}  // namespace zyn
