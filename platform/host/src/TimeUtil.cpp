#include "TimeUtil.h"

#include <time.h>

#include "HostOverrides.h"
#include "HostTestControl.h"

namespace zyn {
namespace {

constexpr std::size_t kFormatBufferSize = 256;

}  // namespace

namespace detail {

CHostOverride<time_t>& CurrentTimeOverride()
{
    static CHostOverride<time_t> s_override;
    return s_override;
}

}  // namespace detail

// time() reads the coarse clock, which can trail a file time just written by up to a tick;
// the fine clock never does, so a file is never younger than "now".
time_t CTimeUtil::GetCurrentTime()
{
    time_t seconds = 0;
    if (detail::CurrentTimeOverride().Get(seconds)) {
        return seconds;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::string CTimeUtil::QuickToString(time_t seconds)
{
    return std::to_string(seconds);
}

std::string CTimeUtil::FormatTime(time_t seconds, const std::string& format)
{
    struct tm local {};
    char buffer[kFormatBufferSize];
    if (format.empty() || localtime_r(&seconds, &local) == nullptr) {
        return std::string();
    }
    // The format is the caller's by design of this service.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t length = strftime(buffer, sizeof(buffer), format.c_str(), &local);
#pragma GCC diagnostic pop
    return std::string(buffer, length);
}

namespace test {

void SetCurrentTime(time_t seconds)
{
    detail::CurrentTimeOverride().Set(seconds);
}

}  // namespace test
}  // namespace zyn
