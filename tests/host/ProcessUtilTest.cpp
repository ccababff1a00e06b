/*
 * Runs the process utility against live processes and compares its answers with what the kernel
 * reports through calls such as getpid, waitpid, stat and fcntl. Most tests start real children,
 * query them by pid, then kill and reap them before checking how a vanished process reads. The
 * reaping matters because a killed but unreaped child is a zombie that still has a /proc entry.
 * One test puts a scripted process table in place of the real one and checks that the real one
 * returns when the scope ends.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "ProcessUtil.h"
#include "common/ChildProcess.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"
#include "common/OtherUser.h"
#include "common/RealChildProcesses.h"

extern char** environ;

namespace {

constexpr char kSleepProgram[] = "/bin/sleep";
constexpr char kSleepName[] = "sleep";
constexpr char kSleepSeconds[] = "30";
constexpr char kKernelThreadDaemon[] = "kthreadd";
// Inside a container pid 2 may be missing or be an ordinary process, so the test that uses it
// compares the name as well.
constexpr int kKernelThreadDaemonPid = 2;
constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN without its NUL
// 500 polls of 10000 microseconds bound the wait for exec at roughly 5 seconds.
constexpr int kExecPolls = 500;
constexpr useconds_t kExecPollUs = 10000;

std::string TestBinaryPath()
{
    // Resolving symlinks makes the result comparable with the executable path the kernel shows;
    // canonical throws if the binary is not there.
    return std::filesystem::canonical(std::string(SG_TEST_BIN_DIR) + "/host_tests").string();
}

// A child that sleeps with a known command line until the test kills it.
class SleepingChild {
public:
    SleepingChild()
    {
        // posix_spawn wants non-const argument pointers but does not write to the strings, and the
        // array must end with a null pointer.
        char* const argv[] = {const_cast<char*>(kSleepProgram), const_cast<char*>(kSleepSeconds),
                              nullptr};
        // posix_spawn returns its error instead of setting errno, and a failure leaves the pid
        // unspecified, so it is put back to -1 for the destructor to recognise.
        if (posix_spawn(&m_pid, kSleepProgram, nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
    }
    ~SleepingChild()
    {
        // The pid is -1 after a failed spawn or a Reap, and kill(-1, SIGKILL) would hit every
        // process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Reap();
        }
    }
    // A copy would kill and reap the same pid a second time, when the kernel may already have
    // given it to another process.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t Pid() const { return m_pid; }
    // The exit status; the child is gone from /proc afterwards.
    int Reap()
    {
        int status = 0;
        // A signal handled by the test process can interrupt the wait; only that case is retried.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be reused, so it is forgotten here; a test that still needs the
        // number copies it before calling Reap.
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

// Looks the utility up on each call instead of keeping a reference, so a caller gets whichever one
// is installed at that moment.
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
    // The kernel keeps only 15 bytes of a process name, so the expected name is cut the same way;
    // the 10 characters of host_tests would pass uncut.
    EXPECT_EQ(name, std::string(program_invocation_short_name).substr(0, kCommLength));

    std::string path;
    // With the third argument true the answer is the resolved executable; with false it is the
    // name the program was invoked by, which may be a relative path.
    ASSERT_TRUE(Util().GetProcessPath(path, self, true, false));
    EXPECT_EQ(path, TestBinaryPath());
    ASSERT_TRUE(Util().GetProcessPath(path, self, false, false));
    EXPECT_EQ(path, program_invocation_name);
}

TEST(ProcessUtil, ReadsAChildsCommandLineNameAndParent)
{
    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    // The arguments are expected joined by single spaces: "/bin/sleep 30".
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
    // The upper-case name finds the child because the last argument is true here; the same
    // spelling with false finds nothing in IsProcessRunning below.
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
    // Reap resets the child's own copy to -1, so the number is saved for the queries that follow.
    const int pid = child.Pid();
    ASSERT_TRUE(Util().KillProcess(pid));
    // Without this the zombie would still be found under its pid, and the failures expected below
    // would not be a matter of a vanished process.
    const int status = child.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The old text shows that a failing query clears its output instead of leaving the caller with
    // a previous answer.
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
    // The entry is counted first because operator[] would quietly insert an empty name for a
    // missing pid.
    ASSERT_EQ(processes.count(getpid()), 1U);
    EXPECT_EQ(processes[getpid()],
              std::string(program_invocation_short_name).substr(0, kCommLength));

    // The second argument chooses whether names are filled in: the pid that had a name above now
    // maps to an empty one.
    ASSERT_TRUE(Util().GetProcessList(processes, false, false));
    EXPECT_EQ(processes[getpid()], "");

    std::string name;
    if (!Util().GetProcessName(name, kKernelThreadDaemonPid, false) ||
        name != kKernelThreadDaemon) {
        GTEST_SKIP() << "kernel threads are not visible in this pid namespace";
    }
    // The map still holds the listing made with the last argument false, which leaves kernel
    // threads out; the next call passes true and must bring this one in.
    EXPECT_EQ(processes.count(kKernelThreadDaemonPid), 0U);
    ASSERT_TRUE(Util().GetProcessList(processes, true, true));
    EXPECT_EQ(processes[kKernelThreadDaemonPid], kKernelThreadDaemon);
}

TEST(ProcessUtil, ScopedFakeReplacesTheProcessTableAndRestoresTheRealOne)
{
    // Taken before the fake exists, so that the same pointer can be recognised once the fake is
    // destroyed.
    zyn::IProcessUtil* real = zyn::GetProcessUtil();
    {
        sgtest::ScopedFakeProcessUtil fake;
        fake->Add(4242, {1, "Quorvane", "/opt/Quorvane", "/opt/Quorvane --stopdriver", ""});
        fake->SetKillResult(false);
        ASSERT_NE(zyn::GetProcessUtil(), real);
        std::string cmdLine;
        EXPECT_TRUE(zyn::GetProcessUtil()->GetProcessCmdLine(cmdLine, 4242));
        EXPECT_EQ(cmdLine, "/opt/Quorvane --stopdriver");
        // The scripted result makes the kill fail, yet the attempt is still logged in KilledPids.
        EXPECT_FALSE(zyn::GetProcessUtil()->KillProcess(4242));
        EXPECT_EQ(fake->KilledPids(), std::vector<int>{4242});
    }
    EXPECT_EQ(zyn::GetProcessUtil(), real);
}

// A process that becomes an unused user and undumpable, which hands the files of its /proc
// entry to root: its own user ids still show.
TEST(ProcessUtil, UidsAreTheProcessesOwnEvenWhenItHandsItsEntriesToRoot)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    const uid_t other = sgtest::UnusedUid();
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The dumpable flag is cleared after the user change because changing credentials makes
        // the kernel set that flag anew. The byte sent is 1 only if both steps worked.
        const char done = sgtest::BecomeUser(other) && prctl(PR_SET_DUMPABLE, 0) == 0 ? 1 : 0;
        static_cast<void>(write(ready[1], &done, 1));
        // Keeps the process alive for inspection until the parent kills it; should pause return,
        // _exit keeps the child from running on into the parent's test code.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file
    // instead of blocking the read forever.
    close(ready[1]);
    char done = 0;
    // From here to the wait the checks are EXPECT, since an ASSERT would return early and leave
    // the paused child behind.
    EXPECT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    EXPECT_EQ(done, 1);

    struct stat entry {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(child) + "/status").c_str(), &entry), 0);
    // This proves the setup: the owner of the /proc file is now 0, so an answer taken from it
    // would differ from the user id expected below.
    EXPECT_EQ(entry.st_uid, 0u) << "the kernel no longer hands an undumpable process to root";
    unsigned int realUid = 0;
    unsigned int effectiveUid = 0;
    EXPECT_TRUE(Util().GetProcessUids(child, realUid, effectiveUid));
    EXPECT_EQ(realUid, other);
    EXPECT_EQ(effectiveUid, other);
    kill(child, SIGKILL);
    // An end by signal is reported as the negated signal number. The child is reaped here, which
    // the last check of this test relies on.
    EXPECT_EQ(sgtest::WaitForChildEnd(child), -SIGKILL);

    EXPECT_TRUE(Util().GetProcessUids(getpid(), realUid, effectiveUid));
    EXPECT_EQ(realUid, getuid());
    EXPECT_EQ(effectiveUid, geteuid());
    EXPECT_FALSE(Util().GetProcessUids(child, realUid, effectiveUid));
}

// Each copy is a separate file with the source's permissions, so it can be started and told apart
// from the original program.
void CopyProgram(const std::string& to)
{
    std::filesystem::copy_file(kSleepProgram, to,
                               std::filesystem::copy_options::overwrite_existing);
}

// A program is known by its file: through any path that leads to it, and once the file was
// replaced or removed by the name it had, but never by a name that only carries the mark.
TEST(ProcessUtil, ProgramFileIsKnownByItsFileOnlyEvenOnceReplaced)
{
    zyn::IProcessUtil& util = Util();
    const sgtest::TempDir dir;
    const std::string program = dir / "bin/Quorvane";
    const std::string throughLink = dir / "link/Quorvane";
    // Linux appends this text to the executable link of a process whose file was unlinked. Here it
    // is part of a real file name, which must not be mistaken for that mark.
    const std::string marked = program + " (deleted)";
    sgtest::MakeDirs(dir / "bin");
    sgtest::Symlink(dir / "bin", dir / "link");
    CopyProgram(program);
    CopyProgram(marked);
    sgtest::RealChildProcesses children;
    const pid_t first = children.Start(program, {kSleepSeconds});
    const pid_t namedWithTheMark = children.Start(marked, {kSleepSeconds});

    EXPECT_TRUE(util.IsProcessRunningFile(first, program));
    EXPECT_TRUE(util.IsProcessRunningFile(first, throughLink));
    EXPECT_FALSE(util.IsProcessRunningFile(first, kSleepProgram));
    EXPECT_FALSE(util.IsProcessRunningFile(first, ""));
    EXPECT_FALSE(util.IsProcessRunningFile(getpid(), program));
    EXPECT_FALSE(util.IsProcessRunningFile(0, program));
    EXPECT_FALSE(util.IsProcessRunningFile(namedWithTheMark, program));

    // An update puts a new file in the old one's place.
    const std::string update = dir / "bin/Quorvane.new";
    CopyProgram(update);
    // Renaming puts a different file under the same path while the first child keeps running the
    // old, now unlinked one; writing over a running program would be refused.
    std::filesystem::rename(update, program);
    const pid_t second = children.Start(program, {kSleepSeconds});
    std::string link;
    EXPECT_TRUE(util.GetProcessPath(link, first, true, false));
    EXPECT_EQ(link, std::filesystem::canonical(program).string() + " (deleted)");
    for (const std::string& path : {program, throughLink}) {
        SCOPED_TRACE(path);
        // The first child matches by the name its file used to have, the second because the path
        // leads to the very file it runs.
        EXPECT_TRUE(util.IsProcessRunningFile(first, path));
        EXPECT_TRUE(util.IsProcessRunningFile(second, path));
        EXPECT_FALSE(util.IsProcessRunningFile(namedWithTheMark, path));
    }
    // Now neither child's file can be reached by path, so both must be recognised by the former
    // name alone.
    std::filesystem::remove(program);
    EXPECT_TRUE(util.IsProcessRunningFile(first, program));
    EXPECT_TRUE(util.IsProcessRunningFile(second, program));
    EXPECT_FALSE(util.IsProcessRunningFile(namedWithTheMark, program));
}

// A handle names one process: it signals that process while it lives, and nothing once it is
// gone; it is close-on-exec.
TEST(ProcessUtil, HandleSignalsItsProcessAndNothingAfterIt)
{
    zyn::IProcessUtil& util = Util();
    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    const int pid = child.Pid();
    const int handle = util.OpenProcessHandle(pid);
    ASSERT_GE(handle, 0) << std::strerror(errno);
    EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Signal 0 delivers nothing and only checks that the process can be signalled.
    EXPECT_TRUE(util.SignalProcessHandle(handle, 0));
    EXPECT_TRUE(util.SignalProcessHandle(handle, SIGKILL));
    const int status = child.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Cleared so that the ESRCH checked below must come from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(util.SignalProcessHandle(handle, SIGKILL));
    EXPECT_EQ(errno, ESRCH);
    util.CloseProcessHandle(handle);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the handle is closed";
    // kill gives 0 and -1 a meaning as groups of processes; here they must be refused like the
    // reaped pid.
    for (const int gone : {pid, 0, -1}) {
        errno = 0;
        EXPECT_EQ(util.OpenProcessHandle(gone), -1) << gone;
        EXPECT_EQ(errno, ESRCH) << gone;
    }
}

}  // namespace
