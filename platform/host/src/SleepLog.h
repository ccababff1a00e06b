#pragma once

// What one sleep recorder saw. The recorder and every thread recording into it share it, so a
// thread that outlives the recorder finds it closed instead of gone.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "HostTestControl.h"

namespace zyn {
namespace detail {

class CSleepLog {
public:
    // False once closed: the caller sleeps for real.
    bool Add(const test::SleepCall& call);
    void Close();
    bool IsOpen() const;
    void SetWhileAsleep(std::function<void(const test::SleepCall&)> action);

    std::vector<test::SleepCall> Calls() const;
    std::size_t CallCount() const;
    unsigned long long TotalMilliseconds() const;
    std::size_t CountOf(test::SleepCall::Kind kind, unsigned long amount) const;
    void Clear();

private:
    // Holds m_mutex.
    void Count(const test::SleepCall& call);

    using CallKey = std::pair<test::SleepCall::Kind, unsigned long>;

    mutable std::mutex m_mutex;
    bool m_bOpen = true;
    std::vector<test::SleepCall> m_calls;
    std::map<CallKey, std::size_t> m_counts;
    std::size_t m_nCalls = 0;
    unsigned long long m_nTotalMs = 0;
    std::function<void(const test::SleepCall&)> m_whileAsleep;
};

}  // namespace detail
}  // namespace zyn
