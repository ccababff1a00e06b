#pragma once

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CSleepUtil {
public:
    // A short pause (1 ms) that paces long loops.
    static void SleepForLoop();
};

}  // namespace zyn
