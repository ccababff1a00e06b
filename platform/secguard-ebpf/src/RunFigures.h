#pragma once

#include <atomic>
#include <cstdint>

// What one run has done, read from any thread while the program thread counts.
struct RunFigures {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> untracked{0};
    std::atomic<uint64_t> mapChanges{0};

    void Reset()
    {
        delivered = 0;
        dropped = 0;
        untracked = 0;
        mapChanges = 0;
    }
};
