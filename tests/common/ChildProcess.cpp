/*
 * Runs test code in a forked process and reduces the way it ended to one number. The child exits
 * with a code taken from gtest's failure state, while the parent polls for that end and kills the
 * child once the time limit has passed.
 */
#include "common/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sgtest {
namespace {

constexpr auto kChildWaitLimit = std::chrono::seconds(30);
constexpr auto kChildPollInterval = std::chrono::milliseconds(1);

int EndOf(int status)
{
    // Exit code 99 gives 99 and death by SIGKILL (9) gives -9, so the sign tells the two apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

int WaitForChildEnd(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kChildWaitLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG gives 0 while the child still runs, which lets the loop check its deadline.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return EndOf(status);
        }
        if (ended < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid " << pid << ": errno " << errno;
            return kChildTimedOut;
        }
        std::this_thread::sleep_for(kChildPollInterval);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie is left behind.
    waitpid(pid, &status, 0);
    return kChildTimedOut;
}

int RunInChild(const std::function<void()>& body)
{
    // Nothing buffered may be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: errno " << errno;
        return kChildTimedOut;
    }
    if (pid == 0) {
        body();
        // _exit does not flush stdio, so buffered failure messages would be lost without this.
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? kChildFailed : kChildPassed);
    }
    return WaitForChildEnd(pid);
}

void ExpectPassesInChild(const std::function<void()>& body)
{
    EXPECT_EQ(RunInChild(body), kChildPassed) << "the child's own output names its failures";
}

}  // namespace sgtest
