/*
 * Starts real programs as children and installs itself as the process utility, so that listings,
 * kills and handles reach these children alone. The start methods add a pid to m_children once the
 * program runs, the overrides filter by that set, and Reap takes a pid out again. StartAs and
 * StartAtPid learn through a close-on-exec pipe whether the program was executed. m_handles ties
 * each open handle to its child, so a kill through a handle can also be followed by reaping.
 */
#include "common/RealChildProcesses.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "HostTestControl.h"
#include "common/ExecEnvironment.h"
#include "common/OtherUser.h"

extern char** environ;

namespace sgtest {

namespace {

// Upper bound on waiting for a killed child, so one that does not end cannot hang the test run.
constexpr std::chrono::milliseconds kReapLimit{5000};
constexpr std::chrono::milliseconds kReapPoll{1};
constexpr int kExecFailed = 127;

// In the child: only system calls, the parent may run other threads.
[[noreturn]] void ExecOrReport(const char* program, char* const* argv, int writeEnd)
{
    execve(program, argv, environ);
    // Reached only when execve failed, as a successful call does not return. The errno goes to
    // AwaitExec through the pipe.
    const int error = errno;
    static_cast<void>(write(writeEnd, &error, sizeof(error)));
    // _exit skips the exit handlers and stdio flushing that belong to the parent's copy of the
    // process.
    _exit(kExecFailed);
}

}  // namespace

RealChildProcesses::RealChildProcesses()
    : ProcessUtilForwarder(nullptr), m_pPrevious(zyn::GetProcessUtil())
{
    // Null is installed first so that the next line gets the module's default utility as target,
    // even if another test utility was active. Installing this object before that would make it
    // its own target.
    zyn::test::SetProcessUtil(nullptr);
    SetTarget(zyn::GetProcessUtil());
    zyn::test::SetProcessUtil(this);
}

RealChildProcesses::~RealChildProcesses()
{
    // Walks a copy, because End erases from m_children through Reap.
    for (const pid_t pid : std::set<pid_t>(m_children)) {
        End(pid);
    }
    for (const auto& handle : m_handles) {
        Target().CloseProcessHandle(handle.first);
    }
    // If the default utility was in place before, null brings it back; otherwise the earlier
    // replacement is reinstalled.
    zyn::test::SetProcessUtil(m_pPrevious == &Target() ? nullptr : m_pPrevious);
}

pid_t RealChildProcesses::Start(const std::string& program,
                                const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // These pointers refer into texts, which must stay alive and unchanged until the program has
    // started.
    std::vector<char*> argv = Pointers(texts);
    // posix_spawn returns once the child has run the program, so its name is already its own.
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the check does not look at errno.
    const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << error;
        return -1;
    }
    m_children.insert(pid);
    return pid;
}

pid_t RealChildProcesses::StartAs(uid_t uid, const std::string& program,
                                  const std::vector<std::string>& argv)
{
    std::vector<std::string> texts = argv;
    // Built before the fork, because allocating in the child of a threaded process could block on
    // a lock that another thread held.
    std::vector<char*> arguments = Pointers(texts);
    int ends[2];
    // Close-on-exec is what signals success: when execve works, the child's write end closes and
    // the parent reads end-of-file.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (!BecomeUser(uid)) {
            const int error = errno;
            // A refused change of user travels over the same pipe as a failed exec, so AwaitExec
            // handles both.
            static_cast<void>(write(ends[1], &error, sizeof(error)));
            _exit(kExecFailed);
        }
        ExecOrReport(program.c_str(), arguments.data(), ends[1]);
    }
    // The parent's own write end has to go before AwaitExec reads, or end-of-file would never
    // arrive.
    close(ends[1]);
    return AwaitExec(pid, ends[0], program);
}

pid_t RealChildProcesses::StartAtPid(pid_t pid, const std::string& program,
                                     const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = Pointers(texts);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t wanted = pid;
    clone_args args{};
    // Makes the child's end reportable through an ordinary waitpid, as with fork.
    args.exit_signal = SIGCHLD;
    // The kernel reads an array of wanted ids here; a single entry sets the id in the child's own
    // pid namespace.
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    // With no flags and no stack given, clone3 behaves like fork: the child continues here on a
    // copy of the memory and sees 0.
    const long child = syscall(SYS_clone3, &args, sizeof(args));
    if (child == 0) {
        ExecOrReport(program.c_str(), argv.data(), ends[1]);
    }
    // Saved at once, since the close calls may overwrite errno before the caller sees it.
    const int error = errno;
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        errno = error;
        return -1;
    }
    return AwaitExec(static_cast<pid_t>(child), ends[0], program);
}

pid_t RealChildProcesses::AwaitExec(pid_t pid, int readEnd, const std::string& program)
{
    int error = 0;
    // Blocks until the child has either run the program, which reads as 0 bytes, or sent its
    // errno, which reads as sizeof(int) bytes.
    const ssize_t got = pid > 0 ? read(readEnd, &error, sizeof(error)) : -1;
    close(readEnd);
    if (pid < 0 || got != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        if (pid > 0) {
            int status = 0;
            // A child that reported an error exits right afterwards, so this wait is short and
            // leaves no zombie.
            waitpid(pid, &status, 0);
        }
        return -1;
    }
    m_children.insert(pid);
    return pid;
}

void RealChildProcesses::End(pid_t pid)
{
    // The check keeps a pid that was already reaped, and perhaps given to another process, from
    // being killed.
    if (m_children.count(pid) != 0) {
        kill(pid, SIGKILL);
        Reap(pid);
    }
}

bool RealChildProcesses::IsAlive(pid_t pid) const
{
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so asking does not reap it. With WNOHANG, a child
    // still running gives success with si_pid left at 0.
    return m_children.count(pid) != 0 &&
           waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void RealChildProcesses::Reap(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kReapLimit;
    int status = 0;
    // waitpid gives 0 while the child runs, its pid once reaped and -1 on error; the last two end
    // the loop.
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kReapPoll);
    }
    m_children.erase(pid);
}

bool RealChildProcesses::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                        bool includeKernelThreads)
{
    std::map<int, std::string> all;
    Target().GetProcessList(all, withNames, includeKernelThreads);
    processes.clear();
    for (const auto& process : all) {
        if (m_children.count(process.first) != 0) {
            processes.insert(process);
        }
    }
    // True depends on a child being left after the filter, not on the target's own result.
    return !processes.empty();
}

bool RealChildProcesses::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                       int maxCount, bool ignoreCase)
{
    std::vector<int> all;
    const bool listed = Target().GetPidsByName(all, name, INT_MAX, ignoreCase);
    pids.clear();
    for (const int pid : all) {
        if (m_children.count(pid) != 0 && static_cast<int>(pids.size()) < maxCount) {
            pids.push_back(pid);
        }
    }
    return listed;
}

bool RealChildProcesses::KillProcess(int pid)
{
    // Membership is tested first, so the target is not asked to kill a foreign process.
    if (m_children.count(pid) == 0 || !Target().KillProcess(pid)) {
        return false;
    }
    Reap(pid);
    return true;
}

int RealChildProcesses::OpenProcessHandle(int pid)
{
    if (m_children.count(pid) == 0) {
        errno = ESRCH;
        return -1;
    }
    const int handle = Target().OpenProcessHandle(pid);
    if (handle >= 0) {
        // Assignment replaces an older entry if the same handle number comes up again.
        m_handles[handle] = pid;
    }
    return handle;
}

bool RealChildProcesses::SignalProcessHandle(int handle, int signal)
{
    const auto opened = m_handles.find(handle);
    if (opened == m_handles.end()) {
        errno = EBADF;
        return false;
    }
    if (!Target().SignalProcessHandle(handle, signal)) {
        return false;
    }
    // Other signals can be caught or ignored, and waiting after them could use up the whole reap
    // limit. The handle stays registered and still has to be closed.
    if (signal == SIGKILL) {
        Reap(opened->second);
    }
    return true;
}

void RealChildProcesses::CloseProcessHandle(int handle)
{
    // Closes a handle at most once: an unknown or already closed number erases nothing and is
    // ignored.
    if (m_handles.erase(handle) != 0) {
        Target().CloseProcessHandle(handle);
    }
}

}  // namespace sgtest
