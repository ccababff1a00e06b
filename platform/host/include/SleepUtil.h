#pragma once

namespace zyn {

class CSleepUtil {
public:
    // A short pause (1 ms) that paces long loops.
    static void SleepForLoop();
};

}  // namespace zyn
