#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/ProcessUtilForwarder.h"

namespace sgtest {

// The real process table, as far as this test process and its descendants go. CTest runs cases
// side by side, and some start real processes named like the old driver program; a case that
// lists processes (the migration's "Quorvane" search, a kill) must never see or kill those of
// another case. Queries about one process pass through unchanged; kills and handles reach only
// the test's own tree.
class ScopedOwnProcessTree : public ProcessUtilForwarder {
public:
    ScopedOwnProcessTree();
    virtual ~ScopedOwnProcessTree();

    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override;
    bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                       bool ignoreCase) override;
    bool KillProcess(int pid) override;
    int OpenProcessHandle(int pid) override;

private:
    bool IsOwn(int pid);

    int m_nSelf;
};

}  // namespace sgtest
