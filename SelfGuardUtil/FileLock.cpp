#include "SelfGuardUtil/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <exception>

namespace {

constexpr mode_t kLockFileMode = 0644;
constexpr int kLockFileFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
// lockf length 0: from the start of the file to its end, however long it grows.
constexpr off_t kWholeFile = 0;
constexpr int32_t kNoDescriptor = 0;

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
    Unlock();
}

void CFileLock::Init()
{
    m_nFd = kNoDescriptor;
    m_bLocked = false;
}

void CFileLock::SetLockFilePath(const std::string& path)
{
    try {
        m_strLockFilePath = path;
    } catch (const std::exception&) {
        // Without its path the object refuses to lock rather than lock some other file.
        m_strLockFilePath.clear();
    }
}

bool CFileLock::TryLock()
{
    if (m_strLockFilePath.empty()) {
        return false;
    }
    if (m_bLocked) {
        return true;
    }
    m_nFd = ::open(m_strLockFilePath.c_str(), kLockFileFlags, kLockFileMode);
    if (m_nFd < 0) {
        return false;
    }
    if (::lockf(m_nFd, F_TLOCK, kWholeFile) != 0) {
        ::close(m_nFd);
        m_nFd = kNoDescriptor;
        return false;
    }
    m_bLocked = true;
    return true;
}

bool CFileLock::Unlock()
{
    if (!m_bLocked) {
        return true;
    }
    if (::flock(m_nFd, LOCK_UN) != 0) {
        return false;
    }
    // Closing is what ends the lockf lock; if it fails the lock counts as still held and its
    // file stays, so a later Unlock tries again.
    if (::close(m_nFd) != 0) {
        return true;
    }
    m_bLocked = false;
    m_nFd = kNoDescriptor;
    ::unlink(m_strLockFilePath.c_str());
    return true;
}
