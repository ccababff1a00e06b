#pragma once

// Counts the heap allocations of the whole process, through malloc and its kin defined in this
// executable in front of the C library's own. Not available under the sanitizers, which put
// their own allocator there.

#include <cstddef>
#include <cstdint>

namespace sgbench {

struct AllocationFigures {
    uint64_t calls;
    // Most bytes live at once above what was live at the start.
    std::size_t peakBytes;
};

bool AllocationsCounted();
// Starts a count from here.
void ResetAllocationCount();
AllocationFigures AllocationsSinceReset();

}  // namespace sgbench
