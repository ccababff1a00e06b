#pragma once

#include <ctime>

namespace zyn {

class CDateTime {
public:
    explicit CDateTime(time_t seconds = 0) : m_tTime(seconds) {}
    time_t ToTime_t() const { return m_tTime; }

private:
    time_t m_tTime;
};

}  // namespace zyn
