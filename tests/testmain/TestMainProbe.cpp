// Cases whose ends are known, for the tests of the suites' main: they fail, crash and leave
// files on purpose, so ctest never runs them itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/Fixture.h"

namespace {

constexpr int kExitAfterPass = 3;

// What a test leaves in its process for the next one.
int s_nTestsRun = 0;

void ExpectFirstTestOfItsProcess()
{
    EXPECT_EQ(++s_nTestsRun, 1) << "another test ran in this process before";
}

}  // namespace

TEST(Probe, AloneInItsProcess)
{
    ExpectFirstTestOfItsProcess();
}

TEST(Probe, AloneInItsProcessToo)
{
    ExpectFirstTestOfItsProcess();
}

TEST(Probe, Skips)
{
    GTEST_SKIP() << "probe skip reason";
}

TEST(Probe, Fails)
{
    ADD_FAILURE() << "probe failure text";
}

TEST(Probe, Crashes)
{
    raise(SIGKILL);
}

// As a sanitizer's report at exit ends a process whose tests passed.
TEST(Probe, PassesButExitsWithAnError)
{
    std::atexit([] { _exit(kExitAfterPass); });
}

TEST(Probe, LeavesFilesBehind)
{
    sgtest::WriteFile((std::filesystem::temp_directory_path() / "left-by-the-test").string(), "");
    // A re-executed child builds its own fixtures and never destroys them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const sgtest::TempDir leftByTheChild;
            sgtest::WriteFile(leftByTheChild / "file", "");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
