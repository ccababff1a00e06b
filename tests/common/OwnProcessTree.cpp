#include "common/OwnProcessTree.h"

#include <unistd.h>

#include <limits>

#include "HostTestControl.h"

namespace sgtest {

namespace {

constexpr int kInitPid = 1;
// Deeper than any tree a test starts; ends the walk on a table that changes under it.
constexpr int kMaxDepth = 64;

}  // namespace

ScopedOwnProcessTree::ScopedOwnProcessTree()
    : m_pReal(zyn::GetProcessUtil()), m_nSelf(static_cast<int>(getpid()))
{
    zyn::test::SetProcessUtil(this);
}

ScopedOwnProcessTree::~ScopedOwnProcessTree()
{
    zyn::test::SetProcessUtil(nullptr);
}

bool ScopedOwnProcessTree::IsOwn(int pid)
{
    for (int depth = 0; depth < kMaxDepth && pid > kInitPid; ++depth) {
        if (pid == m_nSelf) {
            return true;
        }
        pid = m_pReal->GetParentPid(pid);
    }
    return false;
}

int ScopedOwnProcessTree::GetCurrentPid()
{
    return m_pReal->GetCurrentPid();
}

int ScopedOwnProcessTree::GetCurrentParentPid()
{
    return m_pReal->GetCurrentParentPid();
}

bool ScopedOwnProcessTree::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                          bool includeKernelThreads)
{
    if (!m_pReal->GetProcessList(processes, withNames, includeKernelThreads)) {
        return false;
    }
    for (auto entry = processes.begin(); entry != processes.end();) {
        entry = IsOwn(entry->first) ? std::next(entry) : processes.erase(entry);
    }
    return true;
}

bool ScopedOwnProcessTree::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    std::vector<int> pids;
    return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
}

bool ScopedOwnProcessTree::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                         int maxCount, bool ignoreCase)
{
    std::vector<int> all;
    pids.clear();
    if (!m_pReal->GetPidsByName(all, name, std::numeric_limits<int>::max(), ignoreCase)) {
        return false;
    }
    for (const int pid : all) {
        if (static_cast<int>(pids.size()) >= maxCount) {
            break;
        }
        if (IsOwn(pid)) {
            pids.push_back(pid);
        }
    }
    return true;
}

bool ScopedOwnProcessTree::KillProcess(int pid)
{
    return IsOwn(pid) && m_pReal->KillProcess(pid);
}

bool ScopedOwnProcessTree::GetProcessName(std::string& name, int pid, bool lowerCase)
{
    return m_pReal->GetProcessName(name, pid, lowerCase);
}

bool ScopedOwnProcessTree::GetProcessPath(std::string& path, int pid, bool resolveLink,
                                          bool lowerCase)
{
    return m_pReal->GetProcessPath(path, pid, resolveLink, lowerCase);
}

bool ScopedOwnProcessTree::GetProcessCmdLine(std::string& cmdLine, int pid)
{
    return m_pReal->GetProcessCmdLine(cmdLine, pid);
}

int ScopedOwnProcessTree::GetParentPid(int pid)
{
    return m_pReal->GetParentPid(pid);
}

bool ScopedOwnProcessTree::GetProcessDetail(std::string& detail, int pid)
{
    return m_pReal->GetProcessDetail(detail, pid);
}

}  // namespace sgtest
