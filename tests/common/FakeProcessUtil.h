#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace sgtest {

// A process table the test writes, answering every zyn::IProcessUtil query from it as the real
// /proc reader would (ProcessUtilContractTest holds both to one table of expectations).
class FakeProcessUtil : public zyn::IProcessUtil {
public:
    struct Process {
        int ppid = 0;
        std::string name;
        std::string path;
        std::string cmdLine;
        // Empty reads as path and command line joined by a space, each only when set.
        std::string detail;
        // Left out of GetProcessList unless kernel threads are asked for.
        bool kernelThread = false;
        unsigned int realUid = 0;
        unsigned int effectiveUid = 0;
    };

    FakeProcessUtil();
    virtual ~FakeProcessUtil() = default;

    // A process added under the id of one already there is a new process: handles opened on
    // the old one no longer reach it.
    void Add(int pid, const Process& process);
    void Remove(int pid);
    void SetCurrentPid(int pid);
    void SetCurrentParentPid(int pid);
    // What KillProcess returns from now on (true at first).
    void SetKillResult(bool result);
    // Every process signalled to end, by KillProcess or through a handle, in order.
    std::vector<int> KilledPids() const;
    // Handles opened and not yet closed.
    std::size_t OpenHandleCount() const;

    int GetCurrentPid() override;
    int GetCurrentParentPid() override;
    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override;
    bool IsProcessRunning(const std::string& name, bool ignoreCase) override;
    bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                       bool ignoreCase) override;
    bool KillProcess(int pid) override;
    bool GetProcessName(std::string& name, int pid, bool lowerCase) override;
    bool GetProcessPath(std::string& path, int pid, bool resolveLink, bool lowerCase) override;
    bool GetProcessCmdLine(std::string& cmdLine, int pid) override;
    int GetParentPid(int pid) override;
    bool GetProcessDetail(std::string& detail, int pid) override;
    bool GetProcessUids(int pid, unsigned int& realUid, unsigned int& effectiveUid) override;
    // A process runs the file its executable path names, or names with " (deleted)".
    bool IsProcessRunningFile(int pid, const std::string& file) override;
    int OpenProcessHandle(int pid) override;
    bool SignalProcessHandle(int handle, int signal) override;
    void CloseProcessHandle(int handle) override;

private:
    // One process of the table: its id and which of the processes that had the id it is.
    struct ProcessRef {
        int pid;
        unsigned long generation;
    };

    // An empty record (no names, parent 0) for an unknown process.
    Process Find(int pid) const;

    mutable std::mutex m_mutex;
    std::map<int, Process> m_processes;
    std::map<int, unsigned long> m_generations;
    std::map<int, ProcessRef> m_handles;
    int m_nNextHandle;
    int m_currentPid;
    int m_currentParentPid;
    bool m_bKillResult = true;
    std::vector<int> m_killed;
};

// Installs a FakeProcessUtil for the object's lifetime, then restores the real /proc reader.
class ScopedFakeProcessUtil {
public:
    ScopedFakeProcessUtil();
    ~ScopedFakeProcessUtil();

    ScopedFakeProcessUtil(const ScopedFakeProcessUtil&) = delete;
    ScopedFakeProcessUtil& operator=(const ScopedFakeProcessUtil&) = delete;

    FakeProcessUtil& Fake() { return m_fake; }
    FakeProcessUtil* operator->() { return &m_fake; }

private:
    FakeProcessUtil m_fake;
};

}  // namespace sgtest
