#include "SelfGuardUtil/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "SelfGuardUtil/UniqueFd.h"

namespace {

constexpr mode_t kLockFileMode = 0644;
// Never through a link: a link planted at the lock's name would have the file made elsewhere.
constexpr int kLockFileFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
// lockf length 0: from the start of the file to its end, however long it grows.
constexpr off_t kWholeFile = 0;
constexpr int32_t kNoDescriptor = 0;
// Each round that locks a file its holder has just removed opens the path again; only a path
// replaced over and over outlasts a few rounds.
constexpr int kLockRounds = 3;

enum class LockRound { LOCKED, REFUSED, STALE };

// Holders remove the file before they release it, so a lock is worth something only on the
// file that is still at the name.
bool IsFileAtName(int fd, int dir, const std::string& name)
{
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 &&
           ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the lock file only while it is the one `fd` holds: the name may meanwhile have
// come to name another holder's file.
void RemoveHeldFile(int fd, const std::string& path)
{
    std::string name;
    const CUniqueFd dir = OpenParentDir(path, name);
    if (dir.Valid() && IsFileAtName(fd, dir.Get(), name)) {
        static_cast<void>(::unlinkat(dir.Get(), name.c_str(), 0));
    }
}

// Linux frees the number even when close fails; keeping it would later close whatever file
// reused it.
void CloseLockFile(int32_t& fd)
{
    GetKernelCalls().pfnCloseLockFile(fd);
    fd = kNoDescriptor;
}

// `fd` keeps the descriptor when locked, is 0 after a refused round and -1 after a failed open.
LockRound LockPath(const std::string& path, int32_t& fd)
{
    fd = ::open(path.c_str(), kLockFileFlags, kLockFileMode);
    if (fd < 0) {
        return LockRound::REFUSED;
    }
    if (GetKernelCalls().pfnLockf(fd, F_TLOCK, kWholeFile) != 0) {
        CloseLockFile(fd);
        return LockRound::REFUSED;
    }
    if (!IsFileAtName(fd, AT_FDCWD, path)) {
        CloseLockFile(fd);
        return LockRound::STALE;
    }
    return LockRound::LOCKED;
}

}  // namespace

CFileLock::CFileLock()
{
    Init();
}

CFileLock::CFileLock(const std::string& path) : CFileLock()
{
    SetLockFilePath(path);
}

CFileLock::~CFileLock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Release();
}

void CFileLock::Init()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_nFd = kNoDescriptor;
    m_bLocked = false;
    m_nDepth = 0;
    m_owner = std::thread::id();
}

void CFileLock::SetLockFilePath(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_strLockFilePath = path;
}

bool CFileLock::TryLock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bLocked) {
        if (m_owner != std::this_thread::get_id()) {
            return false;
        }
        ++m_nDepth;
        return true;
    }
    if (m_strLockFilePath.empty()) {
        return false;
    }
    LockRound round = LockRound::STALE;
    for (int attempt = 0; attempt < kLockRounds && round == LockRound::STALE; ++attempt) {
        round = LockPath(m_strLockFilePath, m_nFd);
    }
    m_bLocked = round == LockRound::LOCKED;
    if (m_bLocked) {
        m_owner = std::this_thread::get_id();
        m_nDepth = 1;
    }
    return m_bLocked;
}

bool CFileLock::Unlock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_bLocked) {
        return true;
    }
    if (m_owner != std::this_thread::get_id()) {
        return false;
    }
    if (m_nDepth > 1) {
        --m_nDepth;
        return true;
    }
    return Release();
}

bool CFileLock::Release()
{
    if (!m_bLocked) {
        return true;
    }
    if (::flock(m_nFd, LOCK_UN) != 0) {
        return false;
    }
    // Removed while still locked: whoever locks this file after the release finds it gone from
    // the path and opens the path again.
    RemoveHeldFile(m_nFd, m_strLockFilePath);
    // Closing is what ends the lockf lock, even when close reports failure.
    CloseLockFile(m_nFd);
    m_bLocked = false;
    m_nDepth = 0;
    m_owner = std::thread::id();
    return true;
}
