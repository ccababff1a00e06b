#include "common/main/TestChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/ExecEnvironment.h"
#include "common/Fixture.h"
#include "common/main/OwnTempDir.h"

namespace sgtest {

namespace {

constexpr char kSelfExecutable[] = "/proc/self/exe";
constexpr char kNullDevice[] = "/dev/null";
constexpr char kOutputName[] = "output";
constexpr char kOutcomeName[] = "outcome";
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr mode_t kOutputMode = 0600;
constexpr int kStartFailedStatus = 127;
// gtest's report without a file name: test_detail.xml or test_detail.json.
constexpr char kDefaultReportName[] = "test_detail.";
// Sharding picks among the tests of a run, which the parent has done.
constexpr const char* kShardingVariables[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
// What the test presets give one test under ctest.
constexpr std::chrono::seconds kTestTimeout{300};

// gtest writes one report per process; a file named on the command line would be overwritten
// by each test's process, so each gets the name with its test's beside it. A directory keeps
// its form: gtest numbers the files in it.
std::string OutputFlagFor(std::string test)
{
    const std::string output = GTEST_FLAG_GET(output);
    if (output.empty()) {
        return "";
    }
    const std::size_t colon = output.find(':');
    const std::string format = output.substr(0, colon);
    const std::string path = colon == std::string::npos ? std::string(kDefaultReportName) + format
                                                        : output.substr(colon + 1);
    if (!path.empty() && path.back() == '/') {
        return "--gtest_output=" + output;
    }
    std::replace(test.begin(), test.end(), '/', '_');
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::size_t stemEnd = hasExtension ? dot : path.size();
    return "--gtest_output=" + format + ":" + path.substr(0, stemEnd) + "." + test +
           path.substr(stemEnd);
}

std::vector<std::string> ChildArguments(const std::vector<std::string>& arguments,
                                        const std::string& test)
{
    std::vector<std::string> child = arguments;
    // A later flag wins over an earlier one and over the environment.
    child.push_back("--gtest_filter=" + test);
    child.push_back("--gtest_repeat=1");
    const std::string output = OutputFlagFor(test);
    if (!output.empty()) {
        child.push_back(output);
    }
    return child;
}

EnvChanges ChildEnvironment(const std::string& tempDir, const std::string& outcomePath)
{
    EnvChanges changes{{kTempDirVariable, tempDir},
                       {kOwnTempDirVariable, tempDir},
                       {kOutcomeFileVariable, outcomePath}};
    for (const char* variable : kShardingVariables) {
        changes[variable] = "";
    }
    return changes;
}

// The executable's own path: started as /proc/self/exe, the process would be named "exe".
std::string SelfPath()
{
    std::error_code error;
    return std::filesystem::read_symlink(kSelfExecutable, error).string();
}

// Only calls a forked copy may make. The originals are close-on-exec; their copies on 0, 1
// and 2 are what the test process keeps.
[[noreturn]] void ExecTest(const char* path, char* const* argv, char* const* envp,
                           const char* outputPath)
{
    const int input = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    const int output = open(outputPath, kOutputFlags | O_CLOEXEC, kOutputMode);
    if (input >= 0 && output >= 0 && dup2(input, STDIN_FILENO) >= 0 &&
        dup2(output, STDOUT_FILENO) >= 0 && dup2(output, STDERR_FILENO) >= 0) {
        execve(path, argv, envp);
    }
    _exit(kStartFailedStatus);
}

// Fork and exec rather than posix_spawn: glibc's posix_spawn leaves its internal signals
// ignored in the child and exec keeps them so, which a test of the signals a started program
// inherits would see. Returns 0 or the error number of the failed fork.
int Start(std::vector<std::string> arguments, const EnvChanges& changes,
          const std::string& outputPath, pid_t& pid)
{
    const std::string path = SelfPath();
    std::vector<std::string> environment = ChangedEnvironment(changes);
    const std::vector<char*> argv = Pointers(arguments);
    const std::vector<char*> envp = Pointers(environment);
    pid = fork();
    if (pid == 0) {
        ExecTest(path.c_str(), argv.data(), envp.data(), outputPath.c_str());
    }
    return pid < 0 ? errno : 0;
}

// True once the process behind `pidfd` has ended; false when the bound passes first.
bool PollEnd(int pidfd)
{
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{pidfd, POLLIN, 0};
        const int result = poll(&ready, 1, static_cast<int>(left.count()));
        // A poll that cannot wait leaves the plain wait for the end.
        if (result > 0 || (result < 0 && errno != EINTR)) {
            return true;
        }
    }
}

// False when the process had not ended within the bound and was killed.
bool AwaitEnd(pid_t pid, int& status)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const bool bEnded = pidfd < 0 || PollEnd(pidfd);
    if (!bEnded) {
        // Not yet waited for, so the number still names the child.
        kill(pid, SIGKILL);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return bEnded;
}

ChildEnd Failed(std::string detail)
{
    ChildEnd end;
    end.detail = std::move(detail);
    return end;
}

// The test's own verdict holds only when its process also ended as a test process does.
ChildEnd Judge(int status, const std::string& outcomePath)
{
    if (WIFSIGNALED(status)) {
        return Failed("ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                      strsignal(WTERMSIG(status)) + ")");
    }
    const int code = WEXITSTATUS(status);
    TestOutcome outcome;
    if (!ReadOutcome(outcomePath, outcome)) {
        return Failed("ended with status " + std::to_string(code) + " before its test did");
    }
    if (code != 0 && outcome.verdict != Verdict::FAILED) {
        return Failed("ended with status " + std::to_string(code) + " after its test had ended");
    }
    ChildEnd end;
    end.verdict = outcome.verdict;
    end.detail = outcome.skipReasons;
    return end;
}

}  // namespace

ChildEnd RunTestInChild(const std::vector<std::string>& arguments, const std::string& test)
{
    // The process's output and outcome are kept apart from what its test may do in TMPDIR.
    const SearchableTempDir records;
    const SearchableTempDir tempDir;
    pid_t pid = -1;
    const int error =
        Start(ChildArguments(arguments, test),
              ChildEnvironment(tempDir.Path(), records / kOutcomeName), records / kOutputName, pid);
    if (error != 0) {
        return Failed(std::string("could not be started: ") + std::strerror(error));
    }
    int status = 0;
    ChildEnd end =
        AwaitEnd(pid, status)
            ? Judge(status, records / kOutcomeName)
            : Failed("killed after " + std::to_string(kTestTimeout.count()) + " s without ending");
    end.output = ReadFile(records / kOutputName);
    return end;
}

}  // namespace sgtest
