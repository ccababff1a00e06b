#pragma once

#include "MtIntf.h"

// Every counter of the guard thread goes to the host's monitor the same way.
inline void AddMonitorCounter(const char* key, long long value)
{
    CMtIntf::AddExceptonInfo(key, value, false, true);
}
