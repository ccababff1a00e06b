#pragma once

#include <sys/types.h>

#include <string>

namespace sgtest {

// A second process that holds the lock of a lock file (a POSIX record lock over the whole file,
// as the worker's lock takes it) until the object goes.
class LockHoldingProcess {
public:
    explicit LockHoldingProcess(const std::string& path);
    ~LockHoldingProcess();

    LockHoldingProcess(const LockHoldingProcess&) = delete;
    LockHoldingProcess& operator=(const LockHoldingProcess&) = delete;

    // True once the process has the lock (waited for a bounded time).
    bool Holds() const { return m_bHolds; }

private:
    pid_t m_pid = -1;
    int m_nReleaseFd = -1;
    bool m_bHolds = false;
};

}  // namespace sgtest
