#pragma once

#include <cstdint>
#include <type_traits>

#include "state/Export.h"

// A lock-free 32-bit cell shared by the module's threads. Writers exchange, readers take one
// plain aligned load; no ordering with other memory is implied, so readers may see a value one
// pass of their loop late.
template <typename T>
class SG_EXPORT CAtomicInt32 {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool>, "T is int or bool");

public:
    // Constant-initialised, so a cell at namespace scope is ready before any static constructor
    // elsewhere in the process can read it.
    constexpr explicit CAtomicInt32(T initial) : m_nValue(ToCell(initial)) {}

    CAtomicInt32(const CAtomicInt32&) = delete;
    CAtomicInt32& operator=(const CAtomicInt32&) = delete;

    // Returns the value the cell held before.
    T Set(T value)
    {
        return FromCell(__atomic_exchange_n(&m_nValue, ToCell(value), __ATOMIC_RELAXED));
    }

    T Get() const { return FromCell(__atomic_load_n(&m_nValue, __ATOMIC_RELAXED)); }

private:
    static constexpr int32_t ToCell(T value) { return static_cast<int32_t>(value); }

    static constexpr T FromCell(int32_t cell)
    {
        if constexpr (std::is_same_v<T, bool>) {
            return cell != 0;
        } else {
            return cell;
        }
    }

    alignas(sizeof(int32_t)) int32_t m_nValue;
};

static_assert(sizeof(CAtomicInt32<int>) == sizeof(int32_t), "one 32-bit cell");
