/*
 * Checks that the observer set through zyn::test runs once, with the mutex's address, for a thread
 * that blocks on a held mutex, and not at all for an uncontended lock.
 */
#include "MutexUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "HostTestControl.h"
#include "WaitUntil.h"

namespace {

// The observer hears of a thread that has to wait, with the mutex, and of nothing else.
TEST(MutexUtilThreads, WaitObserverHearsOfAThreadThatFindsTheMutexHeld)
{
    zyn::CMutexUtil mutex;
    std::atomic<const void*> waitedFor{nullptr};
    std::atomic<int> waits{0};
    zyn::test::SetMutexWaitObserver([&](const void* contended) {
        waitedFor.store(contended);
        waits.fetch_add(1);
    });
    {
        const std::lock_guard<zyn::CMutexUtil> free(mutex);
    }
    EXPECT_EQ(waits.load(), 0);

    std::unique_lock<zyn::CMutexUtil> held(mutex);
    std::thread waiter([&] { const std::lock_guard<zyn::CMutexUtil> guard(mutex); });
    // The unlock waits for the observer's report, because a waiter that started after it would
    // never find the mutex held.
    EXPECT_TRUE(hosttest::WaitUntil([&] { return waits.load() == 1; }));
    held.unlock();
    waiter.join();
    zyn::test::SetMutexWaitObserver(nullptr);

    EXPECT_EQ(waitedFor.load(), &mutex);
    EXPECT_EQ(waits.load(), 1);
}

}  // namespace
