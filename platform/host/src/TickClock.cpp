/*
 * Supplies a millisecond clock counted from boot. A value set through test::SetOsClock takes
 * precedence over the kernel's clock, and a failed kernel read yields 0.
 */
#include "TickClock.h"

#include <time.h>

#include "HostOverrides.h"
#include "HostTestControl.h"

namespace zyn {
namespace {

constexpr uint64_t kMillisPerSecond = 1000;
constexpr uint64_t kNanosPerMilli = 1000000;

}  // namespace

namespace detail {

CHostOverride<uint64_t>& OsClockOverride()
{
    // Built on first use, so the order in which static objects are initialised does not matter.
    static CHostOverride<uint64_t> s_override;
    return s_override;
}

}  // namespace detail

uint64_t CGetTickClock::GetOsClock()
{
    uint64_t milliseconds = 0;
    if (detail::OsClockOverride().Get(milliseconds)) {
        return milliseconds;
    }
    // CLOCK_BOOTTIME keeps counting through suspend, so it measures time since boot.
    struct timespec now {};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return 0;
    }
    // 5 s and 250000000 ns give 5000 + 250 = 5250; fractions of a millisecond are dropped.
    return static_cast<uint64_t>(now.tv_sec) * kMillisPerSecond +
           static_cast<uint64_t>(now.tv_nsec) / kNanosPerMilli;
}

namespace test {

void SetOsClock(uint64_t milliseconds)
{
    detail::OsClockOverride().Set(milliseconds);
}

}  // namespace test
}  // namespace zyn
