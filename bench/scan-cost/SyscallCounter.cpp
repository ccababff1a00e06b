/*
 * Forks a child that runs the body under ptrace, while the parent steps it from one system call
 * stop to the next and tallies the calls entered between two marker calls. CountSyscalls sets up a
 * pipe and the fork, RunChild sends the body's values into the pipe, and Trace fills the windows
 * in the parent. The pipe is read only after tracing has ended, so the values have to fit in the
 * pipe's buffer.
 */
#include "SyscallCounter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace sgbench {
namespace {

// A call the measured code never makes.
constexpr long kMarkerCall = SYS_getppid;
// PTRACE_O_TRACESYSGOOD sets bit 7 in the stop signal, so a system call stop reads as 5 | 128 =
// 133 and cannot be taken for a real SIGTRAP.
constexpr int kSyscallStop = SIGTRAP | 0x80;

void RunChild(const std::function<std::vector<uint64_t>()>& body, int resultFd)
{
    // The stop holds the child until the parent has set its trace options; Trace's first waitpid
    // consumes it.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) {
        _exit(1);
    }
    const std::vector<uint64_t> values = body();
    const auto size = static_cast<ssize_t>(values.size() * sizeof(uint64_t));
    // _exit skips the exit handlers and stdio buffers inherited from the parent. A short or failed
    // write ends in status 1, which makes Trace return false.
    _exit(write(resultFd, values.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
}

// The number of the call the child stopped to enter, or -1 at any other stop.
long EnteredCall(pid_t child)
{
    __ptrace_syscall_info info{};
    const long size =
        ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof(info)), &info);
    if (size <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        return -1;
    }
    return static_cast<long>(info.entry.nr);
}

// Steps the child from call to call until it ends; true when it ended with 0.
bool Trace(pid_t child, std::vector<SyscallWindow>& windows)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
        return false;
    }
    bool inside = false;
    int pending = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(pending)) != 0 ||
            waitpid(child, &status, 0) != child) {
            return false;
        }
        pending = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (WSTOPSIG(status) != kSyscallStop) {
            pending = WSTOPSIG(status);  // the child's own signal goes on to it
            continue;
        }
        const long call = EnteredCall(child);
        // Each call stops the child twice, but EnteredCall gives -1 on the way out, so one marker
        // call flips the state once and other calls are not counted double.
        if (call == kMarkerCall) {
            inside = !inside;
            if (inside) {
                windows.emplace_back();
            }
        } else if (call >= 0 && inside) {
            ++windows.back().total;
            ++windows.back().byNumber[call];
        }
    }
}

}  // namespace

void MarkSyscallWindow()
{
    syscall(kMarkerCall);
}

CountedRun CountSyscalls(const std::function<std::vector<uint64_t>()>& body)
{
    CountedRun run;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        RunChild(body, pipeFds[1]);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // data. After a failed fork it also makes that loop finish at once, with no values.
    close(pipeFds[1]);
    run.ok = child > 0 && Trace(child, run.windows);
    uint64_t value = 0;
    while (read(pipeFds[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
        run.values.push_back(value);
    }
    close(pipeFds[0]);
    return run;
}

}  // namespace sgbench
