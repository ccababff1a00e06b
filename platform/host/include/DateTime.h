/*
 * Holds one time_t, zero by default, which file-time queries also return on failure.
 */
#pragma once

#include <ctime>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CDateTime {
public:
    explicit CDateTime(time_t seconds = 0) : m_tTime(seconds) {}
    time_t ToTime_t() const { return m_tTime; }

private:
    time_t m_tTime;
};

}  // namespace zyn
