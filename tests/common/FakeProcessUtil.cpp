#include "common/FakeProcessUtil.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "HostTestControl.h"

namespace sgtest {
namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool SameName(const std::string& a, const std::string& b, bool ignoreCase)
{
    return ignoreCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

}  // namespace

FakeProcessUtil::FakeProcessUtil() : m_currentPid(getpid()), m_currentParentPid(getppid()) {}

void FakeProcessUtil::Add(int pid, const Process& process)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processes[pid] = process;
}

void FakeProcessUtil::Remove(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processes.erase(pid);
}

void FakeProcessUtil::SetCurrentPid(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentPid = pid;
}

void FakeProcessUtil::SetCurrentParentPid(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentParentPid = pid;
}

void FakeProcessUtil::SetKillResult(bool result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bKillResult = result;
}

std::vector<int> FakeProcessUtil::KilledPids() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_killed;
}

int FakeProcessUtil::GetCurrentPid()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentPid;
}

int FakeProcessUtil::GetCurrentParentPid()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentParentPid;
}

bool FakeProcessUtil::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                     bool includeKernelThreads)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    processes.clear();
    for (const auto& entry : m_processes) {
        if (!includeKernelThreads && entry.second.path.empty()) {
            continue;
        }
        processes[entry.first] = withNames ? entry.second.name : std::string();
    }
    return true;
}

bool FakeProcessUtil::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    std::vector<int> pids;
    return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
}

bool FakeProcessUtil::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                    int maxCount, bool ignoreCase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    pids.clear();
    for (const auto& entry : m_processes) {
        if (static_cast<int>(pids.size()) >= maxCount) {
            break;
        }
        if (SameName(entry.second.name, name, ignoreCase)) {
            pids.push_back(entry.first);
        }
    }
    return true;
}

bool FakeProcessUtil::KillProcess(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_killed.push_back(pid);
    return m_bKillResult;
}

bool FakeProcessUtil::GetProcessName(std::string& name, int pid, bool lowerCase)
{
    Process process;
    if (!Find(pid, process)) {
        name.clear();
        return false;
    }
    name = lowerCase ? Lower(process.name) : process.name;
    return true;
}

bool FakeProcessUtil::GetProcessPath(std::string& path, int pid, bool /*resolveLink*/,
                                     bool lowerCase)
{
    Process process;
    if (!Find(pid, process)) {
        path.clear();
        return false;
    }
    path = lowerCase ? Lower(process.path) : process.path;
    return true;
}

bool FakeProcessUtil::GetProcessCmdLine(std::string& cmdLine, int pid)
{
    Process process;
    const bool found = Find(pid, process);
    cmdLine = process.cmdLine;
    return found;
}

int FakeProcessUtil::GetParentPid(int pid)
{
    Process process;
    return Find(pid, process) ? process.ppid : 0;
}

bool FakeProcessUtil::GetProcessDetail(std::string& detail, int pid)
{
    Process process;
    const bool found = Find(pid, process);
    detail = !found || !process.detail.empty() ? process.detail
                                               : process.path + " " + process.cmdLine;
    return found;
}

bool FakeProcessUtil::Find(int pid, Process& process) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_processes.find(pid);
    if (it == m_processes.end()) {
        return false;
    }
    process = it->second;
    return true;
}

ScopedFakeProcessUtil::ScopedFakeProcessUtil()
{
    zyn::test::SetProcessUtil(&m_fake);
}

ScopedFakeProcessUtil::~ScopedFakeProcessUtil()
{
    zyn::test::SetProcessUtil(nullptr);
}

}  // namespace sgtest
