/*
 * Runs the selected tests of a gtest program in child processes, from within gtest's environment
 * set-up. SetUp takes one of three ways: it keeps a TMPDIR that already is a test process's own,
 * makes one for a single test run once, or hands the tests to a loop that runs them in children,
 * prints gtest-like lines and ends the process. The verdicts gather in one list of runs, which
 * drives fail-fast, the summary and the exit status.
 */
#include "common/main/TestIsolation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/main/TestChild.h"

namespace sgtest {

namespace {

constexpr char kPassedLabel[] = "[  PASSED  ] ";
constexpr char kNotRunAfterFailure[] = "not run: an earlier test failed (--gtest_fail_fast)\n";

struct TestRun {
    std::string test;
    Verdict verdict;
};

// gtest has made its choice (filter, shards, disabled tests, shuffled order) by the time it
// sets up the environments.
std::vector<std::string> SelectedTests()
{
    std::vector<std::string> tests;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite) {
        const testing::TestSuite& testSuite = *unit.GetTestSuite(suite);
        for (int index = 0; index < testSuite.total_test_count(); ++index) {
            const testing::TestInfo& info = *testSuite.GetTestInfo(index);
            if (info.should_run()) {
                // Suite and name joined by a dot, such as "Queue.Drops", go into the child's
                // --gtest_filter, so the text must select exactly this test.
                tests.push_back(std::string(info.test_suite_name()) + "." + info.name());
            }
        }
    }
    return tests;
}

std::string Count(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " test" : " tests");
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A failure shows all its process wrote; a skip, its reasons; a pass, its line alone.
void PrintEnd(const std::string& test, const ChildEnd& end, long long milliseconds)
{
    if (end.verdict == Verdict::FAILED) {
        // Written by length, as the output may hold NUL bytes that would end a %s early.
        std::fwrite(end.output.data(), 1, end.output.size(), stdout);
    }
    std::printf("%s", end.detail.c_str());
    // Skip reasons already end in a newline, while a detail such as "killed after 300 s without
    // ending" does not; the label must start a line of its own.
    if (!end.detail.empty() && end.detail.back() != '\n') {
        std::printf("\n");
    }
    std::printf("%s%s (%lld ms)\n", LabelOf(end.verdict), test.c_str(), milliseconds);
    std::fflush(stdout);
}

ChildEnd RunOne(const std::vector<std::string>& arguments, const std::string& test,
                bool bEarlierFailure)
{
    std::printf("[ RUN      ] %s\n", test.c_str());
    // Flushed before the wait, so a test that hangs is already named in the output.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    ChildEnd end;
    if (bEarlierFailure && GTEST_FLAG_GET(fail_fast)) {
        // Counted as skipped, so tests left out after a failure add nothing to the failed count.
        end.verdict = Verdict::SKIPPED;
        end.detail = kNotRunAfterFailure;
    } else {
        end = RunTestInChild(arguments, test);
    }
    PrintEnd(test, end, MillisecondsSince(start));
    return end;
}

std::size_t CountOf(const std::vector<TestRun>& runs, Verdict verdict)
{
    std::size_t count = 0;
    for (const TestRun& run : runs) {
        count += run.verdict == verdict ? 1 : 0;
    }
    return count;
}

bool AnyFailed(const std::vector<TestRun>& runs)
{
    return CountOf(runs, Verdict::FAILED) > 0;
}

void PrintListed(const std::vector<TestRun>& runs, Verdict verdict)
{
    const std::size_t count = CountOf(runs, verdict);
    // Passed tests are counted even at zero; an empty skipped or failed list is left out.
    if (verdict == Verdict::PASSED) {
        std::printf("%s%s.\n", kPassedLabel, Count(count).c_str());
        return;
    }
    if (count == 0) {
        return;
    }
    std::printf("%s%s, listed below:\n", LabelOf(verdict), Count(count).c_str());
    for (const TestRun& run : runs) {
        if (run.verdict == verdict) {
            std::printf("%s%s\n", LabelOf(verdict), run.test.c_str());
        }
    }
}

void PrintSummary(const std::vector<TestRun>& runs, long long milliseconds)
{
    std::printf("\n[==========] %s ran, each in a process of its own. (%lld ms total)\n",
                Count(runs.size()).c_str(), milliseconds);
    PrintListed(runs, Verdict::PASSED);
    PrintListed(runs, Verdict::SKIPPED);
    PrintListed(runs, Verdict::FAILED);
    const std::size_t failed = CountOf(runs, Verdict::FAILED);
    if (failed > 0) {
        std::printf("\n%2zu FAILED %s\n", failed, failed == 1 ? "TEST" : "TESTS");
    }
    std::fflush(stdout);
}

// A negative repeat count repeats for ever, as gtest does.
int RunEachInOwnProcess(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& tests, int repeat)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<TestRun> runs;
    // A count of 0 runs nothing and ends in success. The list of runs spans the iterations, so
    // with fail-fast a failure in the first also stops the tests of the second.
    for (int iteration = 0; repeat < 0 || iteration < repeat; ++iteration) {
        if (repeat != 1) {
            std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
        }
        for (const std::string& test : tests) {
            runs.push_back({test, RunOne(arguments, test, AnyFailed(runs)).verdict});
        }
    }
    PrintSummary(runs, MillisecondsSince(start));
    return AnyFailed(runs) ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace

TestIsolation::TestIsolation(std::vector<std::string> arguments) : m_arguments(std::move(arguments))
{
}

void TestIsolation::SetUp()
{
    // Started for one test by a parent run, or a death test's child: the directory is set.
    if (InOwnTempDir()) {
        return;
    }
    const std::vector<std::string> tests = SelectedTests();
    const int repeat = GTEST_FLAG_GET(repeat);
    // One test repeated 3 times would share a process with its own earlier runs, so it goes
    // through children too.
    if (tests.size() == 1 && repeat == 1) {
        m_pOwnTempDir = std::make_unique<OwnTempDir>();
        return;
    }
    // This process runs none of the tests, so gtest's own run of them must not follow.
    std::exit(RunEachInOwnProcess(m_arguments, tests, repeat));
}

// Does nothing where SetUp kept an inherited directory, since the pointer is then null.
void TestIsolation::TearDown()
{
    m_pOwnTempDir.reset();
}

}  // namespace sgtest
