/*
 * Covers the two signs that the relaunch code can judge a start by: a short system uptime, and a
 * marker named "shutdown" in the client directory. Looking for the marker also deletes it, so one
 * marker is reported once unless the deletion fails. The answer says whether a marker was found,
 * and the separate error value says what was wrong with it. The clock is simulated, while the
 * marker is a real file in a temporary directory.
 */
#include "relaunch/RebootCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "HostTestControl.h"
#include "RelaunchFixture.h"
#include "common/Fixture.h"

namespace {

class RebootCheckTest : public ::testing::Test {
protected:
    void TearDown() override { zyn::test::ResetAll(); }

    std::string Marker() const { return m_client / "shutdown"; }

    sgtest::ClientDir m_client;
};

TEST_F(RebootCheckTest, UptimeBelowFiveMinutesIsAReboot)
{
    struct UptimeCase {
        uint64_t uptimeMs;
        bool reboot;
    };
    // Five minutes are 5 * 60 * 1000 = 300000 ms. The limit itself no longer counts as a reboot;
    // 299999 is the last value that does.
    const UptimeCase cases[] = {{0, true}, {299999, true}, {300000, false}, {86400000, false}};
    for (const UptimeCase& uptimeCase : cases) {
        zyn::test::SetOsClock(uptimeCase.uptimeMs);
        EXPECT_EQ(IsReboot(), uptimeCase.reboot) << uptimeCase.uptimeMs;
    }
}

TEST_F(RebootCheckTest, ShutdownMarkerIsConsumedAndJudged)
{
    struct MarkerCase {
        const char* name;
        const char* content;  // nullptr: no marker
        bool found;
        SELF_GUARD_ERROR_TYPE error;
    };
    const MarkerCase cases[] = {
        {"no marker", nullptr, false, LAUNCH_ERR_NONE},
        {"marker with text", "stopped by systemctl", true, LAUNCH_ERR_NONE},
        {"marker of one line feed", "\n", true, LAUNCH_ERR_NONE},
        {"empty marker", "", true, LAUNCH_ERR_SHUTDOWN_EMPTY},
        // Only the first 32 bytes are read, which is plenty to tell non-empty.
        {"marker beyond the read limit", "0123456789012345678901234567890123456789", true,
         LAUNCH_ERR_NONE},
    };
    for (const MarkerCase& markerCase : cases) {
        SCOPED_TRACE(markerCase.name);
        if (markerCase.content != nullptr) {
            sgtest::WriteFile(Marker(), markerCase.content);
        }
        // Preset to an error that no row expects, so the check also shows that the call sets the
        // value to LAUNCH_ERR_NONE when there is no marker.
        SELF_GUARD_ERROR_TYPE error = LAUNCH_ERR_DISK;
        EXPECT_EQ(IsShutdownFlagExists(error), markerCase.found);
        EXPECT_EQ(error, markerCase.error);
        // Holds for every row, and it also means that the next row starts without a marker.
        EXPECT_FALSE(sgtest::Exists(Marker()));
    }
}

TEST_F(RebootCheckTest, MarkerThatCannotBeDeletedIsReported)
{
    sgtest::WriteFile(Marker(), "stop");
    // The marker has to be written first, as an immutable file cannot be written. The attribute is
    // cleared when this object goes out of scope, before the fixture removes the directory.
    const sgtest::ScopedImmutable immutable(Marker());
    if (!immutable.Active()) {
        GTEST_SKIP() << "the immutable attribute needs root on a file system that has it";
    }
    SELF_GUARD_ERROR_TYPE error = LAUNCH_ERR_NONE;
    // The marker counts as found even though it could not be deleted; only the error value tells
    // the two outcomes apart.
    EXPECT_TRUE(IsShutdownFlagExists(error));
    EXPECT_EQ(error, LAUNCH_ERR_SHUTDOWN_REMOVE);
    EXPECT_TRUE(sgtest::Exists(Marker()));
}

// The directory is neither reported as an error nor removed.
TEST_F(RebootCheckTest, DirectoryInTheMarkersPlaceIsNoMarker)
{
    sgtest::MakeDirs(Marker());
    SELF_GUARD_ERROR_TYPE error = LAUNCH_ERR_DISK;
    EXPECT_FALSE(IsShutdownFlagExists(error));
    EXPECT_EQ(error, LAUNCH_ERR_NONE);
    EXPECT_TRUE(sgtest::Exists(Marker()));
}

TEST_F(RebootCheckTest, WithoutClientDirectoryNoMarkerIsLookedFor)
{
    sgtest::WriteFile(Marker(), "stop");
    // Marker() is built from the temporary directory and not from the path object, so it still
    // names the file after the client path is emptied.
    m_client.PathInfo().SetOstrumClientPath("");
    SELF_GUARD_ERROR_TYPE error = LAUNCH_ERR_DISK;
    EXPECT_FALSE(IsShutdownFlagExists(error));
    EXPECT_EQ(error, LAUNCH_ERR_NONE);
    EXPECT_TRUE(sgtest::Exists(Marker()));
}

}  // namespace
