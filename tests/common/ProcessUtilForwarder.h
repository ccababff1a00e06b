/*
 * Lets one process utility stand in front of another by holding a plain pointer to it and
 * repeating its interface. Subclasses reach the wrapped utility through Target, which bypasses
 * their own overrides and so gives them the unfiltered answer.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace sgtest {

// Answers every zyn::IProcessUtil query through another reader; the test readers that narrow
// the real process table derive from it and override only what they narrow.
class ProcessUtilForwarder : public zyn::IProcessUtil {
public:
    // Null is accepted as long as the derived constructor calls SetTarget before any query, as
    // RealChildProcesses does.
    explicit ProcessUtilForwarder(zyn::IProcessUtil* target) : m_pTarget(target) {}
    virtual ~ProcessUtilForwarder() = default;

    // Subclasses register their own address as the current utility, so a copy would be a second
    // object that nothing has installed.
    ProcessUtilForwarder(const ProcessUtilForwarder&) = delete;
    ProcessUtilForwarder& operator=(const ProcessUtilForwarder&) = delete;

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
    bool IsProcessRunningFile(int pid, const std::string& file) override;
    int OpenProcessHandle(int pid) override;
    bool SignalProcessHandle(int handle, int signal) override;
    void CloseProcessHandle(int handle) override;

protected:
    zyn::IProcessUtil& Target() const { return *m_pTarget; }
    // Serves a subclass that can determine its target only after the base has been constructed.
    void SetTarget(zyn::IProcessUtil* target) { m_pTarget = target; }

private:
    // Not owned: it is not deleted here and must outlive this object.
    zyn::IProcessUtil* m_pTarget;
};

}  // namespace sgtest
