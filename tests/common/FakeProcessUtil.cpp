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

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool HasName(const FakeProcessUtil::Process& process, const std::string& name, bool ignoreCase)
{
    return SameName(process.name, name, ignoreCase) ||
           (!process.path.empty() && SameName(BaseName(process.path), name, ignoreCase));
}

std::string JoinPresent(const std::string& first, const std::string& second)
{
    return first.empty() || second.empty() ? first + second : first + " " + second;
}

// What every text query answers: the text, failing when it is empty.
bool Answer(std::string& out, const std::string& text)
{
    out = text;
    return !out.empty();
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
        if (!includeKernelThreads && entry.second.kernelThread) {
            continue;
        }
        processes[entry.first] = withNames ? entry.second.name : std::string();
    }
    return !processes.empty();
}

bool FakeProcessUtil::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    std::vector<int> pids;
    return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
}

bool FakeProcessUtil::GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                                    bool ignoreCase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    pids.clear();
    if (name.empty()) {
        return false;
    }
    for (const auto& entry : m_processes) {
        if (static_cast<int>(pids.size()) >= maxCount) {
            break;
        }
        if (HasName(entry.second, name, ignoreCase)) {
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
    const Process process = Find(pid);
    return Answer(name, lowerCase ? Lower(process.name) : process.name);
}

bool FakeProcessUtil::GetProcessPath(std::string& path, int pid, bool resolveLink, bool lowerCase)
{
    const Process process = Find(pid);
    // Without the link the real reader answers argv[0], the command line's first word.
    const std::string text =
        resolveLink ? process.path : process.cmdLine.substr(0, process.cmdLine.find(' '));
    return Answer(path, lowerCase ? Lower(text) : text);
}

bool FakeProcessUtil::GetProcessCmdLine(std::string& cmdLine, int pid)
{
    return Answer(cmdLine, Find(pid).cmdLine);
}

int FakeProcessUtil::GetParentPid(int pid)
{
    return Find(pid).ppid;
}

bool FakeProcessUtil::GetProcessDetail(std::string& detail, int pid)
{
    const Process process = Find(pid);
    return Answer(detail, !process.detail.empty() ? process.detail
                                                  : JoinPresent(process.path, process.cmdLine));
}

FakeProcessUtil::Process FakeProcessUtil::Find(int pid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_processes.find(pid);
    return it != m_processes.end() ? it->second : Process();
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
