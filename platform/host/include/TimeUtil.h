#pragma once

#include <ctime>
#include <string>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CTimeUtil {
public:
    // Seconds since the epoch.
    static time_t GetCurrentTime();
    // The seconds as decimal text.
    static std::string QuickToString(time_t seconds);
    // Local time through strftime.
    static std::string FormatTime(time_t seconds, const std::string& format);
};

}  // namespace zyn
