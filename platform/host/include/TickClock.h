#pragma once

#include <cstdint>

namespace zyn {

class CGetTickClock {
public:
    // Milliseconds since the operating system booted (suspend included).
    static uint64_t GetOsClock();
};

}  // namespace zyn
