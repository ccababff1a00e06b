/*
 * Shows the cell exchanging full 64-bit values: the low 32 bits of 2^40 are zero, so truncation
 * would read 0.
 */
#include "state/AtomicInt64.h"

#include <gtest/gtest.h>

namespace {

constexpr long kBeyond32Bits = 1L << 40;

TEST(AtomicInt64Test, StartsAtZeroAndSetReturnsThePreviousValue)
{
    CAtomicInt64<long> cell;
    EXPECT_EQ(cell.Get(), 0);
    EXPECT_EQ(cell.Set(kBeyond32Bits), 0);
    EXPECT_EQ(cell.Set(-kBeyond32Bits), kBeyond32Bits);
    EXPECT_EQ(cell.Get(), -kBeyond32Bits);
}

}  // namespace
