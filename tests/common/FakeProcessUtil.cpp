/*
 * Answers process queries from a table in memory, so a test decides which processes exist and
 * whether signalling them succeeds. One mutex guards the table, the handles and the record of
 * signalled pids; it is not recursive, so a method that holds it must not call another that locks.
 * Find copies a record out under the lock, and the text queries then work on that copy. Each pid
 * also has a generation number, which a handle remembers from its opening, so that signalling can
 * tell a reused pid from the process first meant.
 */
#include "common/FakeProcessUtil.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned:
    // "/usr/bin/app" and "app" both give "app".
    return path.substr(path.rfind('/') + 1);
}

bool HasName(const FakeProcessUtil::Process& process, const std::string& name, bool ignoreCase)
{
    // Either the recorded name or the last part of the executable path may match, so a process
    // whose two names differ is found under both.
    return SameName(process.name, name, ignoreCase) ||
           (!process.path.empty() && SameName(BaseName(process.path), name, ignoreCase));
}

std::string JoinPresent(const std::string& first, const std::string& second)
{
    // The space is added only between two non-empty texts; otherwise the sum is just the one that
    // is set, or empty.
    return first.empty() || second.empty() ? first + second : first + " " + second;
}

// What every text query answers: the text, failing when it is empty.
bool Answer(std::string& out, const std::string& text)
{
    out = text;
    return !out.empty();
}

// Far above the descriptors a test holds, so a handle is never taken for one.
constexpr int kFirstHandle = 100000;
constexpr char kDeletedMark[] = " (deleted)";

}  // namespace

FakeProcessUtil::FakeProcessUtil()
    : m_nNextHandle(kFirstHandle), m_currentPid(getpid()), m_currentParentPid(getppid())
{
}

void FakeProcessUtil::Add(int pid, const Process& process)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processes[pid] = process;
    // The first Add of a pid makes this 1. A handle opened then holds generation 1, and a second
    // Add of the same pid makes it 2, so the old handle no longer matches.
    ++m_generations[pid];
}

void FakeProcessUtil::Remove(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The generation stays behind on purpose: if it were erased too, a process added later under
    // this pid would start at 1 again and old handles could reach it.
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

std::size_t FakeProcessUtil::OpenHandleCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handles.size();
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
    // An empty result counts as failure, also when the table holds only kernel threads that were
    // filtered out.
    return !processes.empty();
}

bool FakeProcessUtil::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    std::vector<int> pids;
    // Takes no lock here, because GetPidsByName locks the same mutex. A limit of 1 ends the search
    // at the first match, and the emptiness check is needed since that call returns true without a
    // match.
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
        // Checked before each match is added, so a limit of 0 or less gives an empty list. The map
        // is ordered by pid, so the lowest matching pids are the ones kept.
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
    // The pid is recorded whether or not it is in the table and whatever result is returned; the
    // process itself stays until Remove.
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
    // With no space in the command line, find gives npos and substr keeps all of it.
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
    // An explicit detail text wins over the one joined from path and command line.
    return Answer(detail, !process.detail.empty() ? process.detail
                                                  : JoinPresent(process.path, process.cmdLine));
}

bool FakeProcessUtil::GetProcessUids(int pid, unsigned int& realUid, unsigned int& effectiveUid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_processes.find(pid);
    // An unknown pid also sets both ids to 0, the same as root's, so only the return value tells
    // the two cases apart.
    realUid = it != m_processes.end() ? it->second.realUid : 0;
    effectiveUid = it != m_processes.end() ? it->second.effectiveUid : 0;
    return it != m_processes.end();
}

bool FakeProcessUtil::IsProcessRunningFile(int pid, const std::string& file)
{
    const std::string path = Find(pid).path;
    // An empty `file` is refused first, since it would equal the empty path of an unknown process.
    return !file.empty() && (path == file || path == file + kDeletedMark);
}

int FakeProcessUtil::OpenProcessHandle(int pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_processes.count(pid) == 0) {
        errno = ESRCH;
        return -1;
    }
    // Handle numbers only count up and are not reused after closing, so a closed handle cannot
    // come to mean another process.
    const int handle = m_nNextHandle++;
    m_handles[handle] = ProcessRef{pid, m_generations[pid]};
    return handle;
}

bool FakeProcessUtil::SignalProcessHandle(int handle, int /*signal*/)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_handles.find(handle);
    if (it == m_handles.end()) {
        errno = EBADF;
        return false;
    }
    const ProcessRef target = it->second;
    // Both checks are needed: the first catches a removed process, the second a pid that was added
    // again since the handle was opened.
    if (m_processes.count(target.pid) == 0 || m_generations[target.pid] != target.generation) {
        errno = ESRCH;
        return false;
    }
    // Recorded before the result is decided, so a refused signal shows up in KilledPids too.
    m_killed.push_back(target.pid);
    errno = m_bKillResult ? 0 : EPERM;
    return m_bKillResult;
}

void FakeProcessUtil::CloseProcessHandle(int handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing an unknown handle does nothing, so closing twice is harmless.
    m_handles.erase(handle);
}

FakeProcessUtil::Process FakeProcessUtil::Find(int pid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_processes.find(pid);
    // Returns a copy, which stays valid after the lock is released even if another thread removes
    // the process.
    return it != m_processes.end() ? it->second : Process();
}

ScopedFakeProcessUtil::ScopedFakeProcessUtil()
{
    // Only the address is handed over. m_fake is already constructed when this body runs, and the
    // destructor body takes the pointer back before m_fake is destroyed.
    zyn::test::SetProcessUtil(&m_fake);
}

ScopedFakeProcessUtil::~ScopedFakeProcessUtil()
{
    zyn::test::SetProcessUtil(nullptr);
}

}  // namespace sgtest
