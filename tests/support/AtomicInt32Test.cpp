#include "state/AtomicInt32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kSetsPerThread = 20000;

TEST(AtomicInt32Test, SetReturnsThePreviousValue)
{
    CAtomicInt32<int> cell(5);
    EXPECT_EQ(cell.Get(), 5);
    EXPECT_EQ(cell.Set(-7), 5);
    EXPECT_EQ(cell.Set(INT32_MAX), -7);
    EXPECT_EQ(cell.Get(), INT32_MAX);
}

TEST(AtomicInt32Test, BoolCellReportsPreviousAndCurrentValue)
{
    CAtomicInt32<bool> cell(true);
    EXPECT_TRUE(cell.Get());
    EXPECT_TRUE(cell.Set(false));
    EXPECT_FALSE(cell.Get());
    EXPECT_FALSE(cell.Set(false));
    EXPECT_FALSE(cell.Set(true));
    EXPECT_TRUE(cell.Get());
}

// Every value written is handed back exactly once, by the next exchange or the final read: an
// exchange that was a separate load and store would lose or duplicate some.
TEST(AtomicInt32Threads, ConcurrentSetsLoseNoValue)
{
    CAtomicInt32<int> cell(0);
    std::vector<long long> returnedSums(kThreads, 0);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&cell, &returnedSums, thread] {
            for (int i = 1; i <= kSetsPerThread; ++i) {
                returnedSums[static_cast<std::size_t>(thread)] +=
                    cell.Set(thread * kSetsPerThread + i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    long long written = 0;
    for (int value = 1; value <= kThreads * kSetsPerThread; ++value) {
        written += value;
    }
    long long returned = cell.Get();
    for (long long sum : returnedSums) {
        returned += sum;
    }
    EXPECT_EQ(returned, written);
}

}  // namespace
