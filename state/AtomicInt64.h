#pragma once

#include <cstdint>
#include <type_traits>

#include "state/Export.h"

// The 64-bit counterpart of CAtomicInt32: exchange to write, one plain aligned load to read,
// no ordering with other memory.
template <typename T>
class SG_EXPORT CAtomicInt64 {
    static_assert(std::is_same_v<T, long> && sizeof(long) == sizeof(int64_t), "T is a 64-bit long");

public:
    constexpr CAtomicInt64() : m_nValue(0) {}

    CAtomicInt64(const CAtomicInt64&) = delete;
    CAtomicInt64& operator=(const CAtomicInt64&) = delete;

    // Returns the value the cell held before.
    T Set(T value) { return __atomic_exchange_n(&m_nValue, value, __ATOMIC_RELAXED); }

    T Get() const { return __atomic_load_n(&m_nValue, __ATOMIC_RELAXED); }

private:
    alignas(sizeof(int64_t)) T m_nValue;
};

static_assert(sizeof(CAtomicInt64<long>) == sizeof(int64_t), "one 64-bit cell");
