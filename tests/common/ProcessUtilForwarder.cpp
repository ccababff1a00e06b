/*
 * Hands process queries to the utility behind m_pTarget, so that a derived class overrides just
 * the ones it wants to change. IsProcessRunning is the exception: it is worked out from
 * GetPidsByName. The target is used without a null check, so it has to be set before the first
 * query arrives.
 */
#include "common/ProcessUtilForwarder.h"

namespace sgtest {

int ProcessUtilForwarder::GetCurrentPid()
{
    return m_pTarget->GetCurrentPid();
}

int ProcessUtilForwarder::GetCurrentParentPid()
{
    return m_pTarget->GetCurrentParentPid();
}

bool ProcessUtilForwarder::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                          bool includeKernelThreads)
{
    return m_pTarget->GetProcessList(processes, withNames, includeKernelThreads);
}

bool ProcessUtilForwarder::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    // The virtual call means a subclass that filters GetPidsByName also changes this answer. One
    // match is enough, hence the limit of 1.
    std::vector<int> pids;
    // Success alone does not prove a match: a filtering override can return true with an empty
    // list when all the matches were foreign.
    return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
}

bool ProcessUtilForwarder::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                         int maxCount, bool ignoreCase)
{
    return m_pTarget->GetPidsByName(pids, name, maxCount, ignoreCase);
}

bool ProcessUtilForwarder::KillProcess(int pid)
{
    return m_pTarget->KillProcess(pid);
}

bool ProcessUtilForwarder::GetProcessName(std::string& name, int pid, bool lowerCase)
{
    return m_pTarget->GetProcessName(name, pid, lowerCase);
}

bool ProcessUtilForwarder::GetProcessPath(std::string& path, int pid, bool resolveLink,
                                          bool lowerCase)
{
    return m_pTarget->GetProcessPath(path, pid, resolveLink, lowerCase);
}

bool ProcessUtilForwarder::GetProcessCmdLine(std::string& cmdLine, int pid)
{
    return m_pTarget->GetProcessCmdLine(cmdLine, pid);
}

int ProcessUtilForwarder::GetParentPid(int pid)
{
    return m_pTarget->GetParentPid(pid);
}

bool ProcessUtilForwarder::GetProcessDetail(std::string& detail, int pid)
{
    return m_pTarget->GetProcessDetail(detail, pid);
}

bool ProcessUtilForwarder::GetProcessUids(int pid, unsigned int& realUid,
                                          unsigned int& effectiveUid)
{
    return m_pTarget->GetProcessUids(pid, realUid, effectiveUid);
}

bool ProcessUtilForwarder::IsProcessRunningFile(int pid, const std::string& file)
{
    return m_pTarget->IsProcessRunningFile(pid, file);
}

int ProcessUtilForwarder::OpenProcessHandle(int pid)
{
    // The handle comes from the target in place at this moment. Signalling and closing go to
    // whichever target is set then, so the target must not change while handles are open.
    return m_pTarget->OpenProcessHandle(pid);
}

bool ProcessUtilForwarder::SignalProcessHandle(int handle, int signal)
{
    return m_pTarget->SignalProcessHandle(handle, signal);
}

void ProcessUtilForwarder::CloseProcessHandle(int handle)
{
    m_pTarget->CloseProcessHandle(handle);
}

}  // namespace sgtest
