/*
 * Tells a test when code waits for a mutex, by passing the mutex's address to the process-wide
 * observer that the test has set.
 */
#include "MutexUtil.h"

#include "HostTestControl.h"
#include "TestObserver.h"

namespace zyn {
namespace {

detail::CTestObserver<const void*>& WaitObserver()
{
    static detail::CTestObserver<const void*> s_observer;
    return s_observer;
}

}  // namespace

namespace detail {

void NoteMutexWait(const void* mutex)
{
    WaitObserver().Notify(mutex);
}

}  // namespace detail

namespace test {

void SetMutexWaitObserver(std::function<void(const void* mutex)> observer)
{
    WaitObserver().Set(std::move(observer));
}

}  // namespace test
}  // namespace zyn
