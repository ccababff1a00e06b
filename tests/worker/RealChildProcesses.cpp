/*
 * Starts real programs for tests and stands in as the process utility while the object lives. The
 * constructor installs it over the current utility and the destructor puts that back after killing
 * and reaping the remaining children. Start records each pid in m_children, and listing, lookup by
 * name and killing are limited to that set, so a test doesn't touch the machine's other processes.
 * The other queries go straight to the real utility for any pid.
 */
#include "RealChildProcesses.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "HostTestControl.h"

extern char** environ;

namespace sgtest {

namespace {

constexpr std::chrono::milliseconds kReapLimit{5000};
constexpr std::chrono::milliseconds kReapPoll{1};

}  // namespace

RealChildProcesses::RealChildProcesses() : m_pPrevious(zyn::GetProcessUtil()), m_pReal(nullptr)
{
    // With the override cleared, the next call yields the default utility even if another override
    // was active.
    zyn::test::SetProcessUtil(nullptr);
    m_pReal = zyn::GetProcessUtil();
    zyn::test::SetProcessUtil(this);
}

RealChildProcesses::~RealChildProcesses()
{
    // Iterates over a copy, because Reap erases from m_children and would invalidate the loop's
    // iterator.
    for (const pid_t pid : std::set<pid_t>(m_children)) {
        kill(pid, SIGKILL);
        Reap(pid);
    }
    // Equal pointers mean the default was in use before, so null brings back that state.
    zyn::test::SetProcessUtil(m_pPrevious == m_pReal ? nullptr : m_pPrevious);
}

pid_t RealChildProcesses::Start(const std::string& program,
                                const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        // These pointers refer into texts, which must not change or go away before posix_spawn
        // returns.
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);
    // posix_spawn returns once the child has run the program, so its name is already its own.
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << error;
        return -1;
    }
    m_children.insert(pid);
    return pid;
}

bool RealChildProcesses::IsAlive(pid_t pid) const
{
    // With WNOHANG, waitid also succeeds for a running child and leaves si_pid at 0. WNOWAIT keeps
    // an exited child waitable, so Reap can still collect it.
    siginfo_t info{};
    return m_children.count(pid) != 0 &&
           waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void RealChildProcesses::Reap(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kReapLimit;
    int status = 0;
    // Zero means still running; the pid or -1 ends the loop at once.
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kReapPoll);
    }
    m_children.erase(pid);
}

int RealChildProcesses::GetCurrentPid()
{
    return m_pReal->GetCurrentPid();
}

int RealChildProcesses::GetCurrentParentPid()
{
    return m_pReal->GetCurrentParentPid();
}

bool RealChildProcesses::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                        bool includeKernelThreads)
{
    std::map<int, std::string> all;
    m_pReal->GetProcessList(all, withNames, includeKernelThreads);
    processes.clear();
    for (const auto& process : all) {
        if (m_children.count(process.first) != 0) {
            processes.insert(process);
        }
    }
    return !processes.empty();
}

bool RealChildProcesses::IsProcessRunning(const std::string& name, bool ignoreCase)
{
    std::vector<int> pids;
    return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
}

// The machine may run any number of processes of the name; all are asked for, then filtered.
bool RealChildProcesses::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                       int maxCount, bool ignoreCase)
{
    std::vector<int> all;
    const bool listed = m_pReal->GetPidsByName(all, name, INT_MAX, ignoreCase);
    pids.clear();
    for (const int pid : all) {
        // The limit counts children only: for real pids 10, 20, 30 with children 20, 30 and
        // maxCount 1, the result is 20.
        if (m_children.count(pid) != 0 && static_cast<int>(pids.size()) < maxCount) {
            pids.push_back(pid);
        }
    }
    // Can be true with pids empty, hence the extra check in IsProcessRunning.
    return listed;
}

bool RealChildProcesses::KillProcess(int pid)
{
    if (m_children.count(pid) == 0 || !m_pReal->KillProcess(pid)) {
        return false;
    }
    Reap(pid);
    return true;
}

bool RealChildProcesses::GetProcessName(std::string& name, int pid, bool lowerCase)
{
    return m_pReal->GetProcessName(name, pid, lowerCase);
}

bool RealChildProcesses::GetProcessPath(std::string& path, int pid, bool resolveLink,
                                        bool lowerCase)
{
    return m_pReal->GetProcessPath(path, pid, resolveLink, lowerCase);
}

bool RealChildProcesses::GetProcessCmdLine(std::string& cmdLine, int pid)
{
    return m_pReal->GetProcessCmdLine(cmdLine, pid);
}

int RealChildProcesses::GetParentPid(int pid)
{
    return m_pReal->GetParentPid(pid);
}

bool RealChildProcesses::GetProcessDetail(std::string& detail, int pid)
{
    return m_pReal->GetProcessDetail(detail, pid);
}

}  // namespace sgtest
