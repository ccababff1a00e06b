#pragma once

#include <cstdint>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CGetTickClock {
public:
    // Milliseconds since the operating system booted (suspend included).
    static uint64_t GetOsClock();
};

}  // namespace zyn
