#pragma once

#include <cstdint>
#include <string>

#include "module/Export.h"

// A non-blocking lock on a named lock file that keeps other processes out while it is held.
// It is a POSIX record lock: objects of one process do not exclude each other, and closing any
// descriptor of the file in this process ends it.
class SG_EXPORT CFileLock {
public:
    CFileLock();
    explicit CFileLock(const std::string& path);
    ~CFileLock();

    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Forgets the descriptor and the lock state; it closes nothing.
    void Init();
    // Replaces the path; a lock already held stays on the old file.
    void SetLockFilePath(const std::string& path);
    // Takes the lock without waiting; true when this object holds it afterwards, on the file
    // that is at the path.
    bool TryLock();
    // Removes the lock file, if the path still names it, and releases the lock; false only when
    // the release request fails.
    bool Unlock();

private:
    bool m_bLocked;
    std::string m_strLockFilePath;
    // 0 while not locked; a failed open leaves its -1. Forgotten after any close.
    int32_t m_nFd;
};
