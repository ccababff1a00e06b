#pragma once

#include <map>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace sgtest {

// The real process table, as far as this test process and its descendants go. CTest runs cases
// side by side, and some start real processes named like the old driver program; a case that
// lists processes (the migration's "Quorvane" search, a kill) must never see or kill those of
// another case. Queries about one process and the kill pass through unchanged.
class ScopedOwnProcessTree : public zyn::IProcessUtil {
public:
    ScopedOwnProcessTree();
    virtual ~ScopedOwnProcessTree();

    ScopedOwnProcessTree(const ScopedOwnProcessTree&) = delete;
    ScopedOwnProcessTree& operator=(const ScopedOwnProcessTree&) = delete;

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

private:
    bool IsOwn(int pid);

    zyn::IProcessUtil* m_pReal;
    int m_nSelf;
};

}  // namespace sgtest
