#pragma once

// A value a test puts in place of what the host would read from the machine. Services ask
// Get() first and read the machine only when nothing is set.

#include <mutex>

namespace zyn {
namespace detail {

template <typename T>
class CHostOverride {
public:
    void Set(const T& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
        m_bSet = true;
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = T();
        m_bSet = false;
    }

    bool Get(T& value) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bSet) {
            value = m_value;
        }
        return m_bSet;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
    bool m_bSet = false;
};

}  // namespace detail
}  // namespace zyn
