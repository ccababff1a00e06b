#pragma once

// The test overrides of the machine-describing services. Each lives in the source of the
// service that consults it; ResetAll clears them all.

#include <cstdint>
#include <ctime>
#include <string>

#include "HostOverride.h"

namespace zyn {
namespace detail {

struct OSInfoValue {
    std::string name;
    std::string version;
    bool ok = false;
};

struct DiskFreeValue {
    uint64_t freeBytes = 0;
    bool ok = false;
};

struct DiskFullValue {
    bool full = false;
    bool ok = false;
};

struct CgroupPathValue {
    std::string path;
    bool ok = false;
};

CHostOverride<OSInfoValue>& OSInfoOverride();
CHostOverride<uint64_t>& OsClockOverride();
CHostOverride<DiskFreeValue>& DiskFreeOverride();
CHostOverride<DiskFullValue>& DiskFullOverride();
CHostOverride<std::string>& ApplicationFilePathOverride();
CHostOverride<CgroupPathValue>& CgroupPathOverride();
CHostOverride<time_t>& CurrentTimeOverride();

}  // namespace detail
}  // namespace zyn
