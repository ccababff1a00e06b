/*
 * Runs the probe program as a child process and judges it by its exit status and by the text it
 * prints. Each test picks probe cases with a filter, and Run adds the environment and collects the
 * output. A filter that leaves several tests gives a run with a process for each test and its own
 * summary line, while a single test runs in the started process. The fixture's temporary directory
 * is the child's TMPDIR, so whatever a run leaves there can be listed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Fixture.h"
#include "common/main/OwnTempDir.h"
#include "common/main/TestOutcome.h"
#include "platform/ProcessRun.h"

namespace {

constexpr char kProbe[] = "test_main_probe";
// Part of the summary line of a run with separate processes; its absence shows that the test ran
// in the process itself.
constexpr char kIsolatedSummary[] = "each in a process of its own";
constexpr int kFailedRun = 1;

struct ProbeRun {
    int status;
    std::string output;
};

// The probe run as a person runs a suite, with a TMPDIR of the test's that must stay empty.
class TestMainTest : public ::testing::Test {
protected:
    // The environment is taken by value and the three variables are set last, so they win over
    // entries of the caller, while others such as the shard settings go through.
    ProbeRun Run(const std::vector<std::string>& options, sgtest::EnvChanges env = {})
    {
        std::vector<std::string> argv = {sgtest::BuiltProgram(kProbe)};
        argv.insert(argv.end(), options.begin(), options.end());
        env[sgtest::kTempDirVariable] = m_tempDir.Path();
        // Set here so that the child does not take over values from the environment this test
        // itself runs in.
        env[sgtest::kOwnTempDirVariable] = "";
        env[sgtest::kOutcomeFileVariable] = "";
        ProbeRun run{};
        run.status = sgtest::RunProgram(argv, env, run.output);
        return run;
    }

    // Lists the top level only, which is enough to tell whether anything was left.
    std::vector<std::string> LeftInTempDir() const
    {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(m_tempDir.Path())) {
            left.push_back(entry.path().filename().string());
        }
        return left;
    }

    sgtest::TempDir m_tempDir;
};

std::string Filter(const std::string& tests)
{
    return "--gtest_filter=" + tests;
}

// The probe counts the tests run in its process and fails on the second, so two OK lines mean two
// processes. The " (" after the name keeps the first text from matching the test whose name ends
// in Too.
TEST_F(TestMainTest, EachTestOfARunHasAProcessOfItsOwn)
{
    const ProbeRun run = Run({Filter("Probe.AloneInItsProcess*")});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] Probe.AloneInItsProcess ("), std::string::npos);
    EXPECT_NE(run.output.find("[       OK ] Probe.AloneInItsProcessToo ("), std::string::npos);
    EXPECT_NE(run.output.find(std::string("2 tests ran, ") + kIsolatedSummary), std::string::npos);
}

// One test run twice in the same process would fail its own count in the second round. The final
// line adds up both rounds.
TEST_F(TestMainTest, RepeatedTestGetsAProcessForEachRound)
{
    const ProbeRun run = Run({Filter("Probe.AloneInItsProcess"), "--gtest_repeat=2"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Repeating all tests (iteration 2)"), std::string::npos);
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests."), std::string::npos) << run.output;
}

// The children run the tests their parent's shard holds, not a shard of each one test.
TEST_F(TestMainTest, ShardIsPickedByTheParentAndItsTestsRun)
{
    // Four tests match, and gtest deals them out in turn in the order they are defined: shard 1 of
    // 2 gets the second and the fourth, AloneInItsProcessToo and LeavesFilesBehind. A child that
    // applied the shard settings again would find its one test at position 0, which belongs to
    // shard 0, and run nothing.
    const ProbeRun run =
        Run({Filter("Probe.AloneInItsProcess*:Probe.Skips:Probe.LeavesFilesBehind")},
            {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] Probe.AloneInItsProcessToo ("), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[       OK ] Probe.LeavesFilesBehind ("), std::string::npos);
    EXPECT_NE(run.output.find(std::string("2 tests ran, ") + kIsolatedSummary), std::string::npos);
}

struct EndCase {
    const char* test;
    int status;
    // Each text must occur somewhere in the output; their order is not checked.
    std::vector<std::string> shown;
};

// Each beside a passing test, so the run is one of processes of their own.
const EndCase kEndCases[] = {
    {"Probe.Fails",
     kFailedRun,
     {"probe failure text", "[  FAILED  ] Probe.Fails (", "[  PASSED  ] 1 test.",
      "[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Probe.Fails\n", " 1 FAILED TEST"}},
    {"Probe.Crashes",
     kFailedRun,
     {"ended by signal 9", "[  FAILED  ] Probe.Crashes (", "[  FAILED  ] Probe.Crashes\n"}},
    {"Probe.PassesButExitsWithAnError",
     kFailedRun,
     {"ended with status 3 after its test had ended",
      "[  FAILED  ] Probe.PassesButExitsWithAnError ("}},
    {"Probe.Skips",
     0,
     {"TestMainProbe.cpp:", ": probe skip reason\n[  SKIPPED ] Probe.Skips (",
      "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Probe.Skips\n", "[  PASSED  ] 1 test."}},
};

TEST_F(TestMainTest, EveryEndIsJudgedAndShownAndLeavesNothing)
{
    for (const EndCase& endCase : kEndCases) {
        SCOPED_TRACE(endCase.test);
        const ProbeRun run = Run({Filter(std::string(endCase.test) + ":Probe.AloneInItsProcess")});
        EXPECT_EQ(run.status, endCase.status) << run.output;
        for (const std::string& text : endCase.shown) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
        }
        EXPECT_NE(run.output.find("[       OK ] Probe.AloneInItsProcess ("), std::string::npos);
        // Looked at after each case, since the cases share one directory and a leftover would
        // otherwise be blamed on a later one.
        EXPECT_TRUE(LeftInTempDir().empty());
    }
}

// Fails is defined before Crashes and so runs first. Crashes is then listed as skipped, and the
// missing signal text shows that it did not run.
TEST_F(TestMainTest, FailFastLeavesTheRestUnrun)
{
    const ProbeRun run = Run({Filter("Probe.Fails:Probe.Crashes"), "--gtest_fail_fast"});
    EXPECT_EQ(run.status, kFailedRun);
    EXPECT_NE(run.output.find("not run: an earlier test failed"), std::string::npos);
    EXPECT_NE(run.output.find("[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Probe.Crashes\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("ended by signal"), std::string::npos);
}

// What ctest runs: one test, in the process itself, with gtest's own report.
TEST_F(TestMainTest, SingleTestRunsInTheProcessItself)
{
    const ProbeRun run = Run({Filter("Probe.Fails")});
    EXPECT_EQ(run.status, kFailedRun);
    EXPECT_NE(run.output.find("[==========] 1 test from 1 test suite ran."), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find(kIsolatedSummary), std::string::npos);
}

TEST_F(TestMainTest, TestsAndDeathTestChildrenLeaveNothingInTmpdir)
{
    // The first filter leaves one test, which runs in the process itself, and the second leaves
    // two, which run in processes of their own; both ways have to clean up.
    for (const char* tests : {"Probe.LeavesFilesBehind", "Probe.LeavesFilesBehind:Probe.Skips"}) {
        SCOPED_TRACE(tests);
        const ProbeRun run = Run({Filter(tests)});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(LeftInTempDir(), std::vector<std::string>());
    }
}

TEST_F(TestMainTest, ListingNamesTheTestsAndRunsNone)
{
    const ProbeRun run = Run({"--gtest_list_tests", Filter("Probe.Skips:Probe.Fails")});
    EXPECT_EQ(run.status, 0);
    // Compared as a whole, so any extra line in the listing would fail the test.
    EXPECT_EQ(run.output, "Probe.\n  Skips\n  Fails\n");
}

TEST_F(TestMainTest, ReportFileNamedOnTheCommandLineIsWrittenForEachTest)
{
    // A directory apart from the child's TMPDIR, so the reports are not among the files a run
    // cleans up there.
    const sgtest::TempDir reports;
    const ProbeRun run =
        Run({Filter("Probe.AloneInItsProcess*"), "--gtest_output=xml:" + (reports / "report.xml")});
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* test : {"AloneInItsProcess", "AloneInItsProcessToo"}) {
        // The test's full name goes in before the extension, so report.xml becomes
        // report.Probe.AloneInItsProcess.xml and the processes do not overwrite each other's
        // report.
        const std::string report =
            sgtest::ReadFile(reports / ("report.Probe." + std::string(test) + ".xml"));
        EXPECT_NE(report.find("name=\"" + std::string(test) + "\""), std::string::npos) << test;
    }
}

}  // namespace
