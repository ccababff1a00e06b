#include "SelfGuardUtil/FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Fixture.h"

namespace {

constexpr char kLockFile[] = "secguard.lock";
constexpr mode_t kLockFileMode = 0644;
constexpr int kChildLocked = 10;
constexpr int kChildRefused = 11;
constexpr int kChildOpenFailed = 12;
constexpr int kChildKilled = -1;
constexpr auto kChildWaitLimit = std::chrono::seconds(5);
constexpr auto kChildPollInterval = std::chrono::milliseconds(5);
constexpr int kPipeWaitMs = 5000;

// Descriptors of this process open on `path`, found through /proc/self/fd.
std::vector<int> DescriptorsFor(const std::string& path)
{
    std::vector<int> descriptors;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == path) {
            descriptors.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return descriptors;
}

// Exit code of the child, or kChildKilled when it had to be killed after the wait limit.
int WaitForChild(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kChildWaitLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kChildKilled;
        }
        std::this_thread::sleep_for(kChildPollInterval);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildKilled;
}

// The child runs plain system calls only and leaves with _exit.
int ChildTakeLock(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        return kChildOpenFailed;
    }
    return lockf(fd, F_TLOCK, 0) == 0 ? kChildLocked : kChildRefused;
}

// How a second process fares when it tries to lock `path` once.
int LockInOtherProcess(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(ChildTakeLock(path.c_str()));
    }
    return pid < 0 ? kChildKilled : WaitForChild(pid);
}

// A second process that takes the lock and holds it until released or destroyed.
class CLockHoldingProcess {
public:
    explicit CLockHoldingProcess(const std::string& path)
    {
        int toParent[2];
        int toChild[2];
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Only the parent's ends stay open elsewhere, so the child's read ends with it.
            close(toParent[0]);
            close(toChild[1]);
            const char result = static_cast<char>(ChildTakeLock(path.c_str()));
            if (write(toParent[1], &result, 1) != 1) {
                _exit(1);
            }
            // The parent closing its end is the release.
            char release = 0;
            _exit(read(toChild[0], &release, 1) == 0 ? 0 : 1);
        }
        close(toParent[1]);
        close(toChild[0]);
        m_nReleaseFd = toChild[1];
        m_nResult = ReadResult(toParent[0]);
        close(toParent[0]);
    }

    ~CLockHoldingProcess() { Release(); }

    CLockHoldingProcess(const CLockHoldingProcess&) = delete;
    CLockHoldingProcess& operator=(const CLockHoldingProcess&) = delete;

    bool Holds() const { return m_nResult == kChildLocked; }

    // Ends the child and with it its lock.
    void Release()
    {
        if (m_nReleaseFd >= 0) {
            close(m_nReleaseFd);
            m_nReleaseFd = -1;
        }
        if (m_pid > 0) {
            EXPECT_EQ(WaitForChild(m_pid), 0);
            m_pid = -1;
        }
    }

private:
    static int ReadResult(int fd)
    {
        pollfd ready = {fd, POLLIN, 0};
        char result = 0;
        if (poll(&ready, 1, kPipeWaitMs) != 1 || read(fd, &result, 1) != 1) {
            return kChildKilled;
        }
        return result;
    }

    pid_t m_pid = -1;
    int m_nReleaseFd = -1;
    int m_nResult = kChildKilled;
};

class FileLockTest : public ::testing::Test {
protected:
    sgtest::TempDir m_dir;
    const std::string m_strPath = m_dir / kLockFile;
};

TEST_F(FileLockTest, HeldLockKeepsOtherProcessesOut)
{
    CFileLock lock(m_strPath);
    ASSERT_TRUE(lock.TryLock());

    EXPECT_EQ(LockInOtherProcess(m_strPath), kChildRefused);
    EXPECT_TRUE(sgtest::Exists(m_strPath));
}

TEST_F(FileLockTest, LockHeldByOtherProcessIsRefusedAndItsFileKept)
{
    CLockHoldingProcess other(m_strPath);
    ASSERT_TRUE(other.Holds());

    {
        CFileLock lock(m_strPath);
        EXPECT_FALSE(lock.TryLock());
        // The refused attempt closed its descriptor and left nothing to unlock.
        EXPECT_TRUE(DescriptorsFor(m_strPath).empty());
        EXPECT_TRUE(lock.Unlock());
        EXPECT_TRUE(sgtest::Exists(m_strPath));
    }
    EXPECT_TRUE(sgtest::Exists(m_strPath));

    other.Release();
    CFileLock lock(m_strPath);
    EXPECT_TRUE(lock.TryLock());
}

TEST_F(FileLockTest, RelockOpensTheFileOnceCloseOnExec)
{
    CFileLock lock(m_strPath);
    ASSERT_TRUE(lock.TryLock());
    ASSERT_TRUE(lock.TryLock());

    const std::vector<int> descriptors = DescriptorsFor(m_strPath);
    ASSERT_EQ(descriptors.size(), 1U);
    EXPECT_NE(fcntl(descriptors.front(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileLockTest, UnlockReleasesAndRemovesTheFile)
{
    CFileLock lock(m_strPath);
    ASSERT_TRUE(lock.TryLock());

    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(sgtest::Exists(m_strPath));
    EXPECT_TRUE(DescriptorsFor(m_strPath).empty());
    EXPECT_EQ(LockInOtherProcess(m_strPath), kChildLocked);
    EXPECT_TRUE(lock.Unlock());
}

TEST_F(FileLockTest, DestructionReleasesTheLock)
{
    {
        CFileLock lock(m_strPath);
        ASSERT_TRUE(lock.TryLock());
    }
    EXPECT_FALSE(sgtest::Exists(m_strPath));
    EXPECT_TRUE(DescriptorsFor(m_strPath).empty());
}

TEST_F(FileLockTest, UnlockWithoutLockRemovesNothing)
{
    sgtest::WriteFile(m_strPath, "");
    CFileLock lock(m_strPath);
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(sgtest::Exists(m_strPath));
}

TEST_F(FileLockTest, LockWithoutUsablePathFails)
{
    CFileLock unnamed;
    EXPECT_FALSE(unnamed.TryLock());

    CFileLock unreachable(m_dir / "missing/secguard.lock");
    EXPECT_FALSE(unreachable.TryLock());
    EXPECT_TRUE(unreachable.Unlock());

    unnamed.SetLockFilePath(m_strPath);
    EXPECT_TRUE(unnamed.TryLock());
}

}  // namespace
