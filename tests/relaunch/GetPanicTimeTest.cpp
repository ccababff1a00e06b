/*
 * Checks when a host counts as having panicked today: when the newest root-owned directory in the
 * crash folder is less than 86400 seconds old, or dated in the future. The tests start at the
 * plain time comparison in CheckPanicTime, go on to the whole question in IsPanicToday, and end at
 * GetNewestDir and the callback that picks the newest directory. Each works in a temporary host
 * root with a clock set by the test. Log records and counters are the evidence: a panic leaves one
 * of each, and no panic leaves neither. Cases that need a directory to count are skipped unless
 * root runs them.
 */
#include "relaunch/GetPanicTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "FileInfo.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "MtIntf.h"
#include "common/Fixture.h"
#include "common/OtherUser.h"

namespace {

constexpr char kLogSource[] = "GetPanicTime";
constexpr char kPanicCounter[] = "panic";
constexpr char kCrashDir[] = "/var/crash";
constexpr long kNow = 1700000000;
constexpr char kNeedsRoot[] =
    "a crash dump directory counts only when root owns it; this test runs unprivileged";

// The host cannot be told when a directory was created (its birth time, or the last status
// change where the file system keeps none, is the kernel's); the tests read what the host
// reports and place the clock relative to it instead.
long ReportedCreateTime(const std::string& path)
{
    return zyn::CFileInfo(path).GetFileCreateTime().ToTime_t();
}

std::string PanicLine(long panicTime)
{
    // Keeps the low 32 bits only: 4294967301 is 2^32 + 5, so the line ends in 5.
    return "os panic time is " + std::to_string(static_cast<uint32_t>(panicTime));
}

class PanicTest : public ::testing::Test {
protected:
    // The counters are static and outlive a test, so they are emptied first; ReportedPanic demands
    // exactly one.
    void SetUp() override { CMtIntf::ClearCounters(); }
    void TearDown() override { zyn::test::ResetAll(); }

    // True when the only line of this source and the only counter report `panicTime`.
    static bool ReportedPanic(const zyn::CLogCapture& log, long panicTime)
    {
        const std::vector<MtCounterRecord> counters = CMtIntf::Counters();
        // The size check stands before counters[0], so an empty list gives false instead of an
        // access past the end. The counter is compared with the whole long, while the line carries
        // the 32-bit form.
        return log.Records().size() == 1 &&
               log.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, PanicLine(panicTime)) &&
               counters.size() == 1 && counters[0].key == kPanicCounter &&
               counters[0].value == panicTime && !counters[0].flag1 && counters[0].flag2;
    }

    static bool ReportedNothing(const zyn::CLogCapture& log)
    {
        return log.Records().empty() && CMtIntf::Counters().empty();
    }

    // Paths joined to it stay below the temporary root, which is also where IsPanicToday, called
    // without a path, looks for its crash folder.
    sgtest::HostRoot m_root;
};

TEST_F(PanicTest, PanicWithinADayOrInTheFutureIsReported)
{
    struct TimeCase {
        const char* name;
        long now;
        long panicTime;
        bool panic;
    };
    // The window is open at one day: an age of 86399 is a panic, 86400 is not. The two extreme
    // rows have differences no long can hold, LONG_MAX - (-1) and LONG_MIN - LONG_MAX, so a plain
    // subtraction would overflow; the sign of the true difference must still decide.
    const TimeCase cases[] = {
        {"86399 seconds ago", kNow, kNow - 86399, true},
        {"86400 seconds ago", kNow, kNow - 86400, false},
        {"86401 seconds ago", kNow, kNow - 86401, false},
        {"this second", kNow, kNow, true},
        {"one second in the future", kNow, kNow + 1, true},
        {"no crash directory", kNow, 0, false},
        {"difference beyond a long", LONG_MAX, -1, false},
        {"future beyond a long", LONG_MIN, LONG_MAX, true},
        // Logged as a 32-bit value, counted whole.
        {"beyond 32 bits", 4294967301L + 10, 4294967301L, true},
    };
    for (const TimeCase& timeCase : cases) {
        SCOPED_TRACE(timeCase.name);
        // SetUp runs once for the whole table, so each row has to drop the counter left by the row
        // before it.
        CMtIntf::ClearCounters();
        zyn::CLogCapture log;
        EXPECT_EQ(CheckPanicTime(timeCase.now, timeCase.panicTime), timeCase.panic);
        EXPECT_TRUE(timeCase.panic ? ReportedPanic(log, timeCase.panicTime) : ReportedNothing(log));
    }
    EXPECT_EQ(PanicLine(4294967301L), "os panic time is 5");
}

TEST_F(PanicTest, MissingOrEmptyCrashDirectoryIsNoPanic)
{
    zyn::test::SetCurrentTime(kNow);
    zyn::CLogCapture log;
    EXPECT_FALSE(IsPanicToday());
    // From here the folder exists but holds nothing; the answer must be the same as for the
    // missing folder before.
    sgtest::MakeDirs(m_root / kCrashDir);
    EXPECT_FALSE(IsPanicToday());
    EXPECT_TRUE(ReportedNothing(log));
}

TEST_F(PanicTest, CrashDirectoryCountsByItsAgeOnTheHostClock)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << kNeedsRoot;
    }
    const std::string crash = m_root / "/var/crash/202401011200";
    sgtest::MakeDirs(crash);
    const long created = ReportedCreateTime(crash);
    // GetNewestDir answers 0 when it finds nothing, so a reported time of 0 could not be told from
    // an absent dump.
    ASSERT_GT(created, 0);
    struct AgeCase {
        const char* name;
        long now;
        bool panic;
    };
    const AgeCase cases[] = {
        {"created 86399 seconds ago", created + 86399, true},
        {"created 86400 seconds ago", created + 86400, false},
        {"created 86401 seconds ago", created + 86401, false},
        {"created in the future", created - 1, true},
    };
    for (const AgeCase& age : cases) {
        SCOPED_TRACE(age.name);
        CMtIntf::ClearCounters();
        zyn::CLogCapture log;
        // The directory's age is set by moving the clock, since its creation time cannot be
        // chosen.
        zyn::test::SetCurrentTime(age.now);
        EXPECT_EQ(IsPanicToday(), age.panic);
        EXPECT_TRUE(age.panic ? ReportedPanic(log, created) : ReportedNothing(log));
    }
}

// The crash folder is writable by every user on many systems: a directory another user made,
// or a link to a directory of root's, is no panic, however new.
TEST_F(PanicTest, OnlyDirectoriesRootOwnsCountAsCrashDumps)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << kNeedsRoot;
    }
    const std::string crashDir = m_root / kCrashDir;
    const std::string planted = crashDir + "/202401011200";
    sgtest::MakeDirs(planted);
    // Done before the time is read below: where no birth time is kept, the change of owner itself
    // moves the reported time.
    ASSERT_EQ(chown(planted.c_str(), sgtest::UnusedUid(), sgtest::UnusedUid()), 0);
    const std::string rootsOwn = m_root / "/var/lib/fresh";
    sgtest::MakeDirs(rootsOwn);
    sgtest::Symlink(rootsOwn, crashDir + "/202401011300");
    // At this clock the planted directory is 0 seconds old, so its owner is the only reason left
    // to refuse it.
    zyn::test::SetCurrentTime(ReportedCreateTime(planted));
    zyn::CLogCapture log;
    EXPECT_FALSE(IsPanicToday());
    EXPECT_TRUE(ReportedNothing(log));
    // A preset text shows that GetNewestDir empties the output when it finds nothing, rather than
    // leaving it as it was.
    std::string newest = "unwritten";
    EXPECT_EQ(GetNewestDir(crashDir, newest), 0);
    EXPECT_EQ(newest, "");

    // Beside them, a dump of root's still counts.
    const std::string dump = crashDir + "/202401011400";
    sgtest::MakeDirs(dump);
    EXPECT_EQ(GetNewestDir(crashDir, newest), ReportedCreateTime(dump));
    EXPECT_EQ(newest, dump);
    zyn::test::SetCurrentTime(ReportedCreateTime(dump));
    EXPECT_TRUE(IsPanicToday());
}

TEST_F(PanicTest, RegularFilesInTheCrashDirectoryAreIgnored)
{
    const std::string dump = m_root / "/var/crash/vmcore";
    m_root.WriteFile("/var/crash/vmcore", "dump");
    // The nested file brings along a directory whose name starts with a dot; the expected result
    // covers it too, even when root runs the test.
    m_root.WriteFile("/var/crash/.hidden/vmcore", "dump");
    // The clock stands at the file's own time, so a file taken for a dump would be reported.
    zyn::test::SetCurrentTime(ReportedCreateTime(dump));
    zyn::CLogCapture log;
    EXPECT_FALSE(IsPanicToday());
    EXPECT_TRUE(ReportedNothing(log));

    std::string newest = "unwritten";
    EXPECT_EQ(GetNewestDir(m_root / kCrashDir, newest), 0);
    EXPECT_EQ(newest, "");
}

TEST_F(PanicTest, NewestDirectoryIsTheFirstReportedWithTheLatestTime)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << kNeedsRoot;
    }
    const std::string crashDir = m_root / kCrashDir;
    for (const char* name : {"one", "two", "three"}) {
        sgtest::MakeDirs(crashDir + "/" + name);
    }
    // Written last, so it would tend to win if files took part.
    m_root.WriteFile("/var/crash/later-file", "x");
    // The expectation follows the walk's own order and the host's reported times.
    struct Seen : WalkDirContext {
        std::vector<std::string> names;
    } seen;
    WalkDir(
        crashDir,
        [](const std::string&, const std::string& name, WalkDirContext* context, WalkType) {
            // The cast holds because the walk hands back the pointer given to it below, which is a
            // Seen.
            static_cast<Seen*>(context)->names.push_back(name);
            return true;
        },
        &seen, WALK_TYPE_DIR);
    ASSERT_EQ(seen.names.size(), 3U);
    long latest = 0;
    std::string expected;
    for (const std::string& name : seen.names) {
        const long created = ReportedCreateTime(crashDir + "/" + name);
        // Strictly greater, so the first of several equal times stays: 100, 100, 99 picks the
        // first. Directories made this quickly can share a second.
        if (created > latest) {
            latest = created;
            expected = crashDir + "/" + name;
        }
    }
    std::string newest;
    EXPECT_EQ(GetNewestDir(crashDir, newest), latest);
    EXPECT_EQ(newest, expected);
}

TEST_F(PanicTest, CallbackReplacesOnlyStrictlyOlderTimes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << kNeedsRoot;
    }
    sgtest::MakeDirs(m_root / "/var/crash/dump");
    const std::string dir = m_root / kCrashDir;
    const long created = ReportedCreateTime(dir + "/dump");
    struct CallbackCase {
        const char* name;
        long storedTime;
        bool replaced;
    };
    // Only a stored time below the directory's own is replaced, together with the path; on a tie
    // both stay.
    const CallbackCase cases[] = {
        {"older stored", created - 1, true},
        {"equal stored", created, false},
        {"newer stored", created + 1, false},
    };
    for (const CallbackCase& callbackCase : cases) {
        SCOPED_TRACE(callbackCase.name);
        WalkDirContextForNewestDir context;
        context.m_nNewestTime = callbackCase.storedTime;
        context.m_strNewestDir = "earlier";
        EXPECT_TRUE(OnFindNewestDirCallback(dir, "dump", &context, WALK_TYPE_DIR));
        EXPECT_EQ(context.m_nNewestTime, callbackCase.replaced ? created : callbackCase.storedTime);
        EXPECT_EQ(context.m_strNewestDir, callbackCase.replaced ? dir + "/dump" : "earlier");
    }
    // A context of the base type, or none at all, has no place for a result; the callback must
    // still return true and not touch it.
    WalkDirContext plain;
    EXPECT_TRUE(OnFindNewestDirCallback(dir, "dump", &plain, WALK_TYPE_DIR));
    EXPECT_TRUE(OnFindNewestDirCallback(dir, "dump", nullptr, WALK_TYPE_DIR));
}

}  // namespace
