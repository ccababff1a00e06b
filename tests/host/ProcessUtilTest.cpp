#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "ProcessUtil.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"

extern char** environ;

namespace {

constexpr char kSleepProgram[] = "/bin/sleep";
constexpr char kSleepName[] = "sleep";
constexpr char kSleepSeconds[] = "30";
constexpr char kKernelThreadDaemon[] = "kthreadd";
constexpr int kKernelThreadDaemonPid = 2;
constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN without its NUL
constexpr int kExecPolls = 500;
constexpr useconds_t kExecPollUs = 10000;

std::string TestBinaryPath()
{
    return std::filesystem::canonical(std::string(SG_TEST_BIN_DIR) + "/host_tests").string();
}

// A child that sleeps with a known command line until the test kills it.
class SleepingChild {
public:
    SleepingChild()
    {
        char* const argv[] = {const_cast<char*>(kSleepProgram), const_cast<char*>(kSleepSeconds),
                              nullptr};
        if (posix_spawn(&m_pid, kSleepProgram, nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
    }
    ~SleepingChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Reap();
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t Pid() const { return m_pid; }
    // The exit status; the child is gone from /proc afterwards.
    int Reap()
    {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

zyn::IProcessUtil& Util()
{
    return *zyn::GetProcessUtil();
}

TEST(ProcessUtil, ReportsThisProcessItsParentAndItsOwnEntries)
{
    const int self = getpid();
    EXPECT_EQ(Util().GetCurrentPid(), self);
    EXPECT_EQ(Util().GetCurrentParentPid(), getppid());
    EXPECT_EQ(Util().GetParentPid(self), getppid());

    std::string name;
    ASSERT_TRUE(Util().GetProcessName(name, self, false));
    EXPECT_EQ(name, std::string(program_invocation_short_name).substr(0, kCommLength));

    std::string path;
    ASSERT_TRUE(Util().GetProcessPath(path, self, true, false));
    EXPECT_EQ(path, TestBinaryPath());
    ASSERT_TRUE(Util().GetProcessPath(path, self, false, false));
    EXPECT_EQ(path, program_invocation_name);
}

TEST(ProcessUtil, ReadsAChildsCommandLineNameAndParent)
{
    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    const std::string expected = std::string(kSleepProgram) + " " + kSleepSeconds;
    std::string cmdLine;
    // The spawned child shows its new command line once exec is done; the wait is bounded.
    for (int i = 0; i < kExecPolls && cmdLine != expected; ++i) {
        usleep(kExecPollUs);
        Util().GetProcessCmdLine(cmdLine, child.Pid());
    }
    EXPECT_EQ(cmdLine, expected);
    EXPECT_EQ(Util().GetParentPid(child.Pid()), getpid());

    std::string name;
    EXPECT_TRUE(Util().GetProcessName(name, child.Pid(), false));
    EXPECT_EQ(name, kSleepName);
    std::string detail;
    EXPECT_TRUE(Util().GetProcessDetail(detail, child.Pid()));
    EXPECT_NE(detail.find(kSleepSeconds), std::string::npos);
    EXPECT_NE(detail.find(kSleepName), std::string::npos);

    std::vector<int> pids;
    EXPECT_TRUE(Util().GetPidsByName(pids, "SLEEP", 1000, true));
    EXPECT_THAT(pids, ::testing::Contains(child.Pid()));
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(Util().IsProcessRunning(kSleepName, false));
    EXPECT_FALSE(Util().IsProcessRunning("SLEEP", false));
}

TEST(ProcessUtil, KilledAndVanishedProcessReadsAsEmpty)
{
    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    const int pid = child.Pid();
    ASSERT_TRUE(Util().KillProcess(pid));
    const int status = child.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    std::string text = "stale";
    EXPECT_FALSE(Util().GetProcessName(text, pid, false));
    EXPECT_EQ(text, "");
    text = "stale";
    EXPECT_FALSE(Util().GetProcessPath(text, pid, true, false));
    EXPECT_EQ(text, "");
    text = "stale";
    EXPECT_FALSE(Util().GetProcessCmdLine(text, pid));
    EXPECT_EQ(text, "");
    text = "stale";
    EXPECT_FALSE(Util().GetProcessDetail(text, pid));
    EXPECT_EQ(text, "");
    EXPECT_EQ(Util().GetParentPid(pid), 0);
    EXPECT_FALSE(Util().KillProcess(pid));
    std::map<int, std::string> processes;
    Util().GetProcessList(processes, true, true);
    EXPECT_EQ(processes.count(pid), 0U);
}

TEST(ProcessUtil, ListNamesProcessesAndLeavesOutKernelThreadsWhenAsked)
{
    std::map<int, std::string> processes;
    ASSERT_TRUE(Util().GetProcessList(processes, true, false));
    ASSERT_EQ(processes.count(getpid()), 1U);
    EXPECT_EQ(processes[getpid()],
              std::string(program_invocation_short_name).substr(0, kCommLength));

    ASSERT_TRUE(Util().GetProcessList(processes, false, false));
    EXPECT_EQ(processes[getpid()], "");

    std::string name;
    if (!Util().GetProcessName(name, kKernelThreadDaemonPid, false) ||
        name != kKernelThreadDaemon) {
        GTEST_SKIP() << "kernel threads are not visible in this pid namespace";
    }
    EXPECT_EQ(processes.count(kKernelThreadDaemonPid), 0U);
    ASSERT_TRUE(Util().GetProcessList(processes, true, true));
    EXPECT_EQ(processes[kKernelThreadDaemonPid], kKernelThreadDaemon);
}

TEST(ProcessUtil, ScopedFakeReplacesTheProcessTableAndRestoresTheRealOne)
{
    zyn::IProcessUtil* real = zyn::GetProcessUtil();
    {
        sgtest::ScopedFakeProcessUtil fake;
        fake->Add(4242, {1, "Quorvane", "/opt/Quorvane", "/opt/Quorvane --stopdriver", ""});
        fake->SetKillResult(false);
        ASSERT_NE(zyn::GetProcessUtil(), real);
        std::string cmdLine;
        EXPECT_TRUE(zyn::GetProcessUtil()->GetProcessCmdLine(cmdLine, 4242));
        EXPECT_EQ(cmdLine, "/opt/Quorvane --stopdriver");
        EXPECT_FALSE(zyn::GetProcessUtil()->KillProcess(4242));
        EXPECT_EQ(fake->KilledPids(), std::vector<int>{4242});
    }
    EXPECT_EQ(zyn::GetProcessUtil(), real);
}

}  // namespace
