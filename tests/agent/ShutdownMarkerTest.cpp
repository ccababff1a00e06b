/*
 * Checks that the shutdown marker holds the time of the stop, replaces an older marker, and is
 * refused when its directory is missing.
 */
#include "ShutdownMarker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/Fixture.h"

namespace {

TEST(ShutdownMarker, HoldsTheStopTimeWhereTheRelaunchLooksForIt)
{
    sgtest::TempDir client;
    // Times are whole seconds, so both bounds are inclusive: a quick run gives the same number
    // three times.
    const long long before = std::time(nullptr);
    ASSERT_TRUE(agent::WriteShutdownMarker(client.Path()));
    const long long after = std::time(nullptr);

    EXPECT_EQ(agent::ShutdownMarkerPath(client.Path()), client / "shutdown");
    const std::string content = sgtest::ReadFile(client / "shutdown");
    ASSERT_FALSE(content.empty());
    const long long written = std::stoll(content);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

TEST(ShutdownMarker, AnEarlierMarkerIsReplaced)
{
    sgtest::TempDir client;
    sgtest::WriteFile(client / "shutdown", "an earlier stop that was never consumed");
    ASSERT_TRUE(agent::WriteShutdownMarker(client.Path()));
    EXPECT_EQ(sgtest::ReadFile(client / "shutdown").find("earlier"), std::string::npos);
}

TEST(ShutdownMarker, AMissingClientDirectoryFails)
{
    sgtest::TempDir root;
    // The temporary root exists but client below it was never created, so the write must report
    // failure and leave no file.
    EXPECT_FALSE(agent::WriteShutdownMarker(root / "client"));
    EXPECT_FALSE(sgtest::Exists(root / "client/shutdown"));
}

}  // namespace
