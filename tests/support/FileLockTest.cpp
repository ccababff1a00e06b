#include "SelfGuardUtil/FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "SelfGuardUtil/KernelCalls.h"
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

std::size_t OpenDescriptorCount()
{
    std::error_code error;
    const std::filesystem::directory_iterator entries("/proc/self/fd", error);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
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
int ChildTakeLock(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        return kChildOpenFailed;
    }
    return lockf(fd, F_TLOCK, 0) == 0 ? kChildLocked : kChildRefused;
}

// The child takes the lock as the module does; the object lives until the child ends.
int ChildTakeFileLock(const std::string& path)
{
    static CFileLock s_lock;
    s_lock.SetLockFilePath(path);
    return s_lock.TryLock() ? kChildLocked : kChildRefused;
}

// How a second process fares when it tries to lock `path` once.
int LockInOtherProcess(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(ChildTakeLock(path));
    }
    return pid < 0 ? kChildKilled : WaitForChild(pid);
}

bool WaitReadable(int fd)
{
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, kPipeWaitMs) == 1;
}

// One byte over a pipe, waited for a bounded time.
class CSignalPipe {
public:
    CSignalPipe() { m_bOpen = pipe2(m_fds, O_CLOEXEC) == 0; }
    ~CSignalPipe()
    {
        if (m_bOpen) {
            close(m_fds[0]);
            close(m_fds[1]);
        }
    }

    CSignalPipe(const CSignalPipe&) = delete;
    CSignalPipe& operator=(const CSignalPipe&) = delete;

    void Signal() const
    {
        const char byte = 0;
        EXPECT_EQ(write(m_fds[1], &byte, 1), 1);
    }

    bool Wait() const
    {
        char byte = 0;
        return m_bOpen && WaitReadable(m_fds[0]) && read(m_fds[0], &byte, 1) == 1;
    }

private:
    int m_fds[2] = {-1, -1};
    bool m_bOpen = false;
};

// Holds a process's first lock attempt between its open and its lockf until the test lets
// it go. The seam takes a plain function, so it reads the active pause.
struct LockPause {
    CSignalPipe reached;
    CSignalPipe go;
    bool paused = false;
};

LockPause* s_pPause = nullptr;

int LockfAfterPause(int fd, int command, off_t length)
{
    if (!s_pPause->paused) {
        s_pPause->paused = true;
        s_pPause->reached.Signal();
        s_pPause->go.Wait();
    }
    return GetRealKernelCalls().pfnLockf(fd, command, length);
}

KernelCalls WithLockf(int (*lockf)(int, int, off_t))
{
    KernelCalls calls = GetKernelCalls();
    calls.pfnLockf = lockf;
    return calls;
}

KernelCalls WithLockFileClose(int (*closeLockFile)(int))
{
    KernelCalls calls = GetKernelCalls();
    calls.pfnCloseLockFile = closeLockFile;
    return calls;
}

int ChildTakeFileLockAfterPause(const std::string& path)
{
    SetKernelCalls(WithLockf(LockfAfterPause));
    return ChildTakeFileLock(path);
}

// A second process that takes the lock and holds it until released or destroyed.
class CLockHoldingProcess {
public:
    explicit CLockHoldingProcess(const std::string& path,
                                 int (*take)(const std::string&) = ChildTakeLock)
    {
        int toParent[2];
        int toChild[2];
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(toParent[0]);
            close(toChild[1]);
            const char result = static_cast<char>(take(path));
            if (write(toParent[1], &result, 1) != 1) {
                _exit(1);
            }
            // A byte from the parent, or the end of its pipe, is the release. Later children
            // share the pipe's write end, so the end alone would come late.
            char release = 0;
            _exit(read(toChild[0], &release, 1) >= 0 ? 0 : 1);
        }
        close(toParent[1]);
        close(toChild[0]);
        m_nResultFd = toParent[0];
        m_nReleaseFd = toChild[1];
    }

    ~CLockHoldingProcess()
    {
        Release();
        if (m_nResultFd >= 0) {
            close(m_nResultFd);
        }
    }

    CLockHoldingProcess(const CLockHoldingProcess&) = delete;
    CLockHoldingProcess& operator=(const CLockHoldingProcess&) = delete;

    // Waits for the child's attempt to end.
    bool Holds()
    {
        char result = 0;
        if (m_nResult == kChildKilled && m_nResultFd >= 0 && WaitReadable(m_nResultFd) &&
            read(m_nResultFd, &result, 1) == 1) {
            m_nResult = result;
        }
        return m_nResult == kChildLocked;
    }

    // Ends the child and with it its lock.
    void Release()
    {
        if (m_nReleaseFd >= 0) {
            const char release = 0;
            EXPECT_EQ(write(m_nReleaseFd, &release, 1), 1);
            close(m_nReleaseFd);
            m_nReleaseFd = -1;
        }
        if (m_pid > 0) {
            EXPECT_EQ(WaitForChild(m_pid), 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_nResultFd = -1;
    int m_nReleaseFd = -1;
    int m_nResult = kChildKilled;
};

// Puts one test's kernel calls in place for the object's lifetime.
class CScopedKernelCalls {
public:
    explicit CScopedKernelCalls(const KernelCalls& calls) : m_previous(SetKernelCalls(calls)) {}
    ~CScopedKernelCalls() { SetKernelCalls(m_previous); }

    CScopedKernelCalls(const CScopedKernelCalls&) = delete;
    CScopedKernelCalls& operator=(const CScopedKernelCalls&) = delete;

private:
    KernelCalls m_previous;
};

// Linux frees the number even when close reports failure.
int CloseAndFail(int fd)
{
    close(fd);
    errno = EIO;
    return -1;
}

// When set, the paused process locks and finishes its attempt right after this process's
// descriptor is closed, while its Unlock has not returned yet.
CLockHoldingProcess* s_pLetGoOnClose = nullptr;

int CloseThenLetGo(int fd)
{
    const int result = GetRealKernelCalls().pfnCloseLockFile(fd);
    if (s_pLetGoOnClose != nullptr) {
        s_pPause->go.Signal();
        static_cast<void>(s_pLetGoOnClose->Holds());
    }
    return result;
}

class FileLockTest : public ::testing::Test {
protected:
    sgtest::TempDir m_dir;
    const std::string m_strPath = m_dir / kLockFile;
};

// A link planted at the lock's name is not followed: no file is made where it points.
TEST_F(FileLockTest, LinkAtTheLockFileIsNotFollowed)
{
    const sgtest::TempDir outside;
    const std::string target = outside / "planted";
    sgtest::Symlink(target, m_strPath);
    {
        CFileLock lock(m_strPath);
        EXPECT_FALSE(lock.TryLock());
        EXPECT_TRUE(lock.Unlock());
    }
    EXPECT_FALSE(sgtest::Exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(m_strPath)));
}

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

// B opened A's file before A unlocked and locks it afterwards; C locks the path after A.
// Whether B's lockf comes after A's whole Unlock or right after A's close inside it, one
// process holds the lock at the end, never two.
TEST_F(FileLockTest, LockOnAFileNoLongerAtThePathIsTakenAgain)
{
    const struct {
        const char* name;
        bool letGoInsideUnlock;
    } cases[] = {{"after the unlock", false}, {"inside the unlock", true}};
    for (const auto& raceCase : cases) {
        SCOPED_TRACE(raceCase.name);
        const std::string path = m_dir / raceCase.name;
        CFileLock holderA(path);
        ASSERT_TRUE(holderA.TryLock());
        LockPause pause;
        s_pPause = &pause;
        CLockHoldingProcess holderB(path, ChildTakeFileLockAfterPause);
        ASSERT_TRUE(pause.reached.Wait());

        s_pLetGoOnClose = raceCase.letGoInsideUnlock ? &holderB : nullptr;
        {
            const CScopedKernelCalls letGo(WithLockFileClose(CloseThenLetGo));
            ASSERT_TRUE(holderA.Unlock());
        }
        s_pLetGoOnClose = nullptr;
        CLockHoldingProcess holderC(path, ChildTakeFileLock);
        const bool cHolds = holderC.Holds();
        pause.go.Signal();
        EXPECT_NE(holderB.Holds(), cHolds);
        EXPECT_EQ(LockInOtherProcess(path), kChildRefused);
    }
}

// Another process replaces the file at the path before this one's lockf: each round ends on a
// file no longer at the path. Replaced once, the next round holds the new file; replaced every
// time, the attempt gives up after a bounded number of rounds.
std::string s_strReplacedPath;
int s_nReplacements = 0;
int s_nLockfCalls = 0;

int LockfAfterReplacingTheFile(int fd, int command, off_t length)
{
    ++s_nLockfCalls;
    if (s_nReplacements != 0) {
        --s_nReplacements;
        EXPECT_EQ(unlink(s_strReplacedPath.c_str()), 0);
        sgtest::WriteFile(s_strReplacedPath, "");
    }
    return GetRealKernelCalls().pfnLockf(fd, command, length);
}

TEST_F(FileLockTest, ReplacedFileIsLockedAgainAtThePathABoundedNumberOfTimes)
{
    const CScopedKernelCalls replacing(WithLockf(LockfAfterReplacingTheFile));
    const struct {
        int replacements;
        bool locked;
    } cases[] = {{1, true}, {std::numeric_limits<int>::max(), false}};
    for (const auto& replaceCase : cases) {
        SCOPED_TRACE(replaceCase.replacements);
        s_strReplacedPath = m_strPath;
        s_nReplacements = replaceCase.replacements;
        s_nLockfCalls = 0;
        CFileLock lock(m_strPath);
        const std::size_t descriptorsBefore = OpenDescriptorCount();

        EXPECT_EQ(lock.TryLock(), replaceCase.locked);
        EXPECT_GT(s_nLockfCalls, 1);
        EXPECT_EQ(OpenDescriptorCount() - descriptorsBefore, replaceCase.locked ? 1U : 0U);
        EXPECT_EQ(LockInOtherProcess(m_strPath), replaceCase.locked ? kChildRefused : kChildLocked);
    }
}

// The path now names another process's lock file: releasing this object's lock must not
// remove that file.
TEST_F(FileLockTest, UnlockAfterAPathChangeLeavesTheNewPathAlone)
{
    const std::string otherPath = m_dir / "other.lock";
    CLockHoldingProcess other(otherPath);
    ASSERT_TRUE(other.Holds());
    CFileLock lock(m_strPath);
    ASSERT_TRUE(lock.TryLock());

    lock.SetLockFilePath(otherPath);
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(sgtest::Exists(otherPath));
    EXPECT_EQ(LockInOtherProcess(m_strPath), kChildLocked);
}

// The freed number goes to the next open, here a stand-in for the device; neither a second
// Unlock nor the destructor may close it.
TEST_F(FileLockTest, FailedCloseForgetsTheDescriptor)
{
    const CScopedKernelCalls failingClose(WithLockFileClose(CloseAndFail));
    int device = -1;
    {
        CFileLock lock(m_strPath);
        ASSERT_TRUE(lock.TryLock());
        const std::vector<int> held = DescriptorsFor(m_strPath);
        ASSERT_EQ(held.size(), 1U);

        EXPECT_TRUE(lock.Unlock());
        EXPECT_FALSE(sgtest::Exists(m_strPath));
        EXPECT_EQ(LockInOtherProcess(m_strPath), kChildLocked);
        device = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(device, held.front());
        EXPECT_TRUE(lock.Unlock());
    }
    EXPECT_NE(fcntl(device, F_GETFD), -1);
    close(device);
}

}  // namespace

// An install that removes an outdated driver takes the lock twice on one thread; the inner
// release must leave the outer one holding it.
TEST_F(FileLockTest, NestedLockIsReleasedOnlyByTheLastUnlock)
{
    CFileLock lock(m_strPath);
    ASSERT_TRUE(lock.TryLock());
    ASSERT_TRUE(lock.TryLock());

    ASSERT_TRUE(lock.Unlock());
    EXPECT_EQ(LockInOtherProcess(m_strPath), kChildRefused);
    EXPECT_TRUE(sgtest::Exists(m_strPath));

    ASSERT_TRUE(lock.Unlock());
    EXPECT_FALSE(sgtest::Exists(m_strPath));
    EXPECT_EQ(LockInOtherProcess(m_strPath), kChildLocked);
}

// A removal on the IPC thread and an install on the guard thread share the worker's lock.
TEST(FileLockThreads, HeldLockKeepsTheOtherThreadsOfTheProcessOut)
{
    sgtest::TempDir dir;
    CFileLock lock(dir / kLockFile);
    ASSERT_TRUE(lock.TryLock());
    bool otherLocked = true;
    bool otherUnlocked = true;

    std::thread([&] {
        otherLocked = lock.TryLock();
        otherUnlocked = lock.Unlock();
    }).join();

    EXPECT_FALSE(otherLocked);
    EXPECT_FALSE(otherUnlocked);
    EXPECT_EQ(LockInOtherProcess(dir / kLockFile), kChildRefused);
    ASSERT_TRUE(lock.Unlock());
    std::thread([&] {
        otherLocked = lock.TryLock();
        otherUnlocked = lock.Unlock();
    }).join();
    EXPECT_TRUE(otherLocked);
    EXPECT_TRUE(otherUnlocked);
}
