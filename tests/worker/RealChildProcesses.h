#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace sgtest {

// Real processes the test starts, and the host's process queries over them: while the object
// lives, the module's listing queries see only these children (so no process of the machine,
// or of a test running beside this one, can be taken for them or killed), and every query about
// one process, and the kill, is the real one. A killed child is reaped at once, as init reaps
// an old driver program within the second the module gives it. Children still running at the
// end are killed and reaped.
class RealChildProcesses : public zyn::IProcessUtil {
public:
    RealChildProcesses();
    virtual ~RealChildProcesses();

    RealChildProcesses(const RealChildProcesses&) = delete;
    RealChildProcesses& operator=(const RealChildProcesses&) = delete;

    // Starts `program` (its argument zero is its path) and returns its pid; fails the test and
    // returns -1 when it cannot.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments = {});
    // The child has not ended (a child never reaped reads as alive).
    bool IsAlive(pid_t pid) const;

    int GetCurrentPid() override;
    int GetCurrentParentPid() override;
    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override;
    bool IsProcessRunning(const std::string& name, bool ignoreCase) override;
    bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                       bool ignoreCase) override;
    // Only the test's own children are killed.
    bool KillProcess(int pid) override;
    bool GetProcessName(std::string& name, int pid, bool lowerCase) override;
    bool GetProcessPath(std::string& path, int pid, bool resolveLink, bool lowerCase) override;
    bool GetProcessCmdLine(std::string& cmdLine, int pid) override;
    int GetParentPid(int pid) override;
    bool GetProcessDetail(std::string& detail, int pid) override;

private:
    // Waits a bounded time for a killed child's end.
    void Reap(pid_t pid);

    zyn::IProcessUtil* m_pPrevious;
    zyn::IProcessUtil* m_pReal;
    // Started and not yet reaped.
    std::set<pid_t> m_children;
};

}  // namespace sgtest
