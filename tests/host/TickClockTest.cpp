/*
 * Compares the tick clock with the kernel's uptime and allows two seconds between the two
 * readings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FileUtil.h"
#include "TickClock.h"

namespace {

constexpr std::size_t kLimit = 4096;
constexpr uint64_t kClockToleranceMs = 2000;
constexpr double kMillisPerSecond = 1000.0;

TEST(TickClock, OsClockCountsFromBootLikeTheKernelsUptime)
{
    std::string uptime;
    ASSERT_TRUE(zyn::CFileUtil::ReadFullFile("/proc/uptime", uptime, kLimit));
    // The first field is seconds with a fraction, and strtod stops at the blank after it: "12.34
    // ..." becomes 12340.
    const uint64_t kernelMs =
        static_cast<uint64_t>(std::strtod(uptime.c_str(), nullptr) * kMillisPerSecond);
    const uint64_t clockMs = zyn::CGetTickClock::GetOsClock();
    // Subtracts the smaller from the larger, as an unsigned difference would wrap.
    EXPECT_LE(clockMs > kernelMs ? clockMs - kernelMs : kernelMs - clockMs, kClockToleranceMs);
}

}  // namespace
