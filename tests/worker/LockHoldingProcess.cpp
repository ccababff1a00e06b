#include "LockHoldingProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sgtest {

namespace {

constexpr int kLockedWaitMs = 5000;
// The holder lets go on its own if the test never comes back.
constexpr int kHoldLimitMs = 60000;
constexpr mode_t kLockFileMode = 0644;
constexpr char kLocked = 'L';

bool ReadableWithin(int fd, int milliseconds)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void HoldLock(const char* path, int lockedFd, int releaseFd)
{
    // lockf's whole-file lock, taken through fcntl, which is safe here.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0) {
        _exit(1);
    }
    const char locked = kLocked;
    if (write(lockedFd, &locked, 1) != 1) {
        _exit(1);
    }
    // A byte, or the end of the pipe, from the test is the release.
    ReadableWithin(releaseFd, kHoldLimitMs);
    _exit(0);
}

}  // namespace

LockHoldingProcess::LockHoldingProcess(const std::string& path)
{
    int locked[2];
    int release[2];
    if (pipe2(locked, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the lock holder";
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        HoldLock(path.c_str(), locked[1], release[0]);
    }
    close(locked[1]);
    close(release[0]);
    m_nReleaseFd = release[1];
    char answer = 0;
    m_bHolds = m_pid > 0 && ReadableWithin(locked[0], kLockedWaitMs) &&
               read(locked[0], &answer, 1) == 1 && answer == kLocked;
    close(locked[0]);
}

LockHoldingProcess::~LockHoldingProcess()
{
    const char release = 0;
    EXPECT_EQ(write(m_nReleaseFd, &release, 1), 1);
    close(m_nReleaseFd);
    if (m_pid > 0) {
        int status = 0;
        EXPECT_EQ(waitpid(m_pid, &status, 0), m_pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace sgtest
