#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "state/Export.h"

// A non-blocking lock on a named lock file that keeps other processes out while it is held.
// It is a POSIX record lock: objects of one process do not exclude each other, and closing any
// descriptor of the file in this process ends it. One object also keeps the other threads of
// the process out, and its holder may take it again: each TryLock that succeeded is undone by
// one Unlock, so a removal nested in an install does not release the install's lock.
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
    // Takes the lock without waiting; true when this thread holds it through this object
    // afterwards, on the file that is at the path.
    bool TryLock();
    // Undoes one TryLock of this thread; the last one removes the lock file, if the path still
    // names it, and releases the lock. False when the release request fails or another thread
    // holds the lock.
    bool Unlock();

private:
    bool Release();

    std::mutex m_mutex;  // guards every member below
    std::thread::id m_owner;
    int m_nDepth;
    bool m_bLocked;
    std::string m_strLockFilePath;
    // 0 while not locked; a failed open leaves its -1. Forgotten after any close.
    int32_t m_nFd;
};
