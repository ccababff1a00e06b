#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "ToolUtil.h"
#include "UniqueFd.h"

namespace zyn {
namespace {

using detail::CUniqueFd;

constexpr int kReportWaitMs = 5000;
constexpr int kChildFailedStatus = 127;
constexpr unsigned int kFirstInheritedFd = 3;
constexpr long kMaxFdSweep = 65536;
constexpr int kDecimalBase = 10;
constexpr std::size_t kDecimalDigitsMax = 24;
constexpr int kFirstSignal = 1;

enum ReportKind : int { REPORT_PID = 1, REPORT_ERRNO = 2 };

// What the launching children tell the caller through the close-on-exec pipe: the program's
// pid, then either an errno (the program did not start) or end of file (exec succeeded).
struct ChildReport {
    int kind;
    int value;
};

// Everything the children need, built before fork: a forked copy of a threaded process may
// only make async-signal-safe calls, so nothing is allocated after the fork.
struct LaunchPlan {
    int programFd = -1;  // run by descriptor when set, by path otherwise
    std::string path;
    std::string workDir;
    std::string cgroupTaskFile;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    long fdSweepLimit = kMaxFdSweep;
};

void BuildPlan(LaunchPlan& plan, int programFd, const std::string& path, const std::string& workDir,
               const std::vector<std::string>& arguments, const std::string& limitText)
{
    plan.programFd = programFd;
    plan.path = path;
    plan.workDir = workDir;
    plan.cgroupTaskFile = limitText;
    plan.arguments.push_back(path);
    plan.arguments.insert(plan.arguments.end(), arguments.begin(), arguments.end());
    for (std::string& argument : plan.arguments) {
        plan.argv.push_back(&argument[0]);
    }
    plan.argv.push_back(nullptr);
    const long openMax = sysconf(_SC_OPEN_MAX);
    plan.fdSweepLimit = openMax > 0 && openMax < kMaxFdSweep ? openMax : kMaxFdSweep;
}

void Report(int fd, ReportKind kind, int value)
{
    const ChildReport report{kind, value};
    // A lost report reads as end of file, which the caller treats as no program started.
    if (write(fd, &report, sizeof(report)) < 0) {
        return;
    }
}

std::size_t FormatDecimal(long value, char* digits)
{
    char reversed[kDecimalDigitsMax];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % kDecimalBase);
        value /= kDecimalBase;
    } while (value > 0 && count < sizeof(reversed));
    for (std::size_t i = 0; i < count; ++i) {
        digits[i] = reversed[count - 1 - i];
    }
    return count;
}

// Writing the pid into a cgroup's task file moves the process into that cgroup.
void JoinCgroup(const std::string& taskFile)
{
    const int fd = open(taskFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char digits[kDecimalDigitsMax];
    const std::size_t length = FormatDecimal(getpid(), digits);
    if (write(fd, digits, length) < 0) {
        // The program still runs, in the agent's cgroup.
    }
    close(fd);
}

// Descriptors the agent opened without close-on-exec must not reach the program.
void MarkInheritedCloseOnExec(long sweepLimit)
{
    if (close_range(kFirstInheritedFd, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (long fd = kFirstInheritedFd; fd < sweepLimit; ++fd) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

// The program starts as from a clean shell: exec keeps what the agent ignores (SIGPIPE,
// SIGCHLD) and its signal mask, so both are put back to the defaults.
void ResetSignalDispositions()
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = kFirstSignal; sig < NSIG; ++sig) {
        sigaction(sig, &defaults, nullptr);  // fails for SIGKILL and SIGSTOP, which is fine
    }
}

void UnblockAllSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Every signal stays blocked from the fork on, so no handler of the agent runs in the children;
// the program gets an empty mask right before exec.
[[noreturn]] void RunProgram(const LaunchPlan& plan, int reportFd)
{
    ResetSignalDispositions();
    if (!plan.workDir.empty() && chdir(plan.workDir.c_str()) != 0) {
        Report(reportFd, REPORT_ERRNO, errno);
        _exit(kChildFailedStatus);
    }
    if (!plan.cgroupTaskFile.empty()) {
        JoinCgroup(plan.cgroupTaskFile);
    }
    MarkInheritedCloseOnExec(plan.fdSweepLimit);
    UnblockAllSignals();
    if (plan.programFd >= 0) {
        fexecve(plan.programFd, plan.argv.data(), environ);
    } else {
        execv(plan.path.c_str(), plan.argv.data());
    }
    Report(reportFd, REPORT_ERRNO, errno);
    _exit(kChildFailedStatus);
}

// The middle child starts a new session and forks the program, then exits at once: the
// program is re-parented to init and never becomes a zombie of the agent.
[[noreturn]] void DetachAndRun(const LaunchPlan& plan, int reportFd)
{
    setsid();  // cannot fail: a freshly forked child never leads a process group
    const pid_t pid = fork();
    if (pid == 0) {
        RunProgram(plan, reportFd);
    }
    if (pid < 0) {
        Report(reportFd, REPORT_ERRNO, errno);
        _exit(kChildFailedStatus);
    }
    Report(reportFd, REPORT_PID, static_cast<int>(pid));
    _exit(0);
}

// The middle child ends right after its report. One still there once the reports are read is
// about to end or stuck (stopped, say); SIGKILL ends either at once, so the wait stays short.
void ReapChild(pid_t pid)
{
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    // Already gone also when the agent ignores SIGCHLD: the kernel then reaps on its own.
    if (reaped != 0) {
        return;
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Blocks every signal of the calling thread for the object's lifetime.
class CBlockedSignals {
public:
    CBlockedSignals()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~CBlockedSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

    CBlockedSignals(const CBlockedSignals&) = delete;
    CBlockedSignals& operator=(const CBlockedSignals&) = delete;

private:
    sigset_t m_previous;
};

// The program's pid once exec succeeded, 0 when it did not start. A report still missing at
// the deadline leaves a started child with its exec unconfirmed; it counts as started.
pid_t ReadLaunchReports(int fd)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportWaitMs);
    pid_t child = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd entry {
            fd, POLLIN, 0
        };
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return child;
        }
        ChildReport report{};
        const ssize_t got = read(fd, &report, sizeof(report));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof(report))) {
            return child;  // end of file: exec succeeded
        }
        if (report.kind != REPORT_PID) {
            return 0;
        }
        child = report.value;
    }
}

}  // namespace

bool CToolUtil::StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& arguments, int* pid,
                             const std::string& limitText)
{
    return StartProcess(-1, path, workDir, arguments, pid, limitText);
}

bool CToolUtil::StartProcess(int programFd, const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& arguments, int* pid,
                             const std::string& limitText)
{
    if (path.empty()) {
        return false;
    }
    LaunchPlan plan;
    try {
        BuildPlan(plan, programFd, path, workDir, arguments, limitText);
    } catch (...) {
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    CUniqueFd readEnd(ends[0]);
    CUniqueFd writeEnd(ends[1]);
    pid_t middle = -1;
    {
        // The children keep the full mask: they never return here to restore it.
        const CBlockedSignals blocked;
        middle = fork();
        if (middle == 0) {
            DetachAndRun(plan, writeEnd.Get());
        }
    }
    if (middle < 0) {
        return false;
    }
    writeEnd.Close();
    const pid_t child = ReadLaunchReports(readEnd.Get());
    ReapChild(middle);
    if (child > 0 && pid != nullptr) {
        *pid = child;
    }
    return child > 0;
}

}  // namespace zyn
