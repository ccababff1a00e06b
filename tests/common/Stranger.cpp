/*
 * Forks children that give up root for a fixed unprivileged identity, and explains beforehand when
 * that cannot work. The constructor forks, drops the rights and runs the body; Finish closes the
 * stop pipe and collects the exit status, and the destructor kills first and then does the same. A
 * command meant for such a child is prepared before the fork, leaving it just descriptor changes
 * and the exec.
 */
#include "common/Stranger.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/ChildProcess.h"

namespace sgtest {

namespace {

constexpr int kDropFailed = 126;
constexpr int kExecFailed = 127;
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kOutputMode = 0644;
constexpr mode_t kSharedDirMode = 01777;
constexpr mode_t kSearchableMode = 0711;
constexpr char kSharedDirName[] = "/shared";

// The parent-death signal goes last: a change of uid clears it.
bool BecomeStranger()
{
    // Groups and gid must change before setuid, which takes away the right to change them. The ids
    // are then read back, so the body runs only under the expected uid.
    return setgroups(0, nullptr) == 0 && setgid(kStrangerGid) == 0 && setuid(kStrangerUid) == 0 &&
           getuid() == kStrangerUid && geteuid() == kStrangerUid &&
           prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

}  // namespace

std::string WhyNoStranger()
{
    return geteuid() == 0
               ? std::string()
               : "starting a process as uid " + std::to_string(kStrangerUid) + " needs root";
}

std::string WhyStrangerCannotRun(const std::string& program)
{
    const std::string why = WhyNoStranger();
    if (!why.empty()) {
        return why;
    }
    const char* path = program.c_str();
    // The probe runs as the stranger because root's own view would tell little. access judges by
    // the real uid and needs search permission on each directory along the path.
    CStrangerProcess probe([path](int) -> int { return access(path, X_OK) == 0 ? 0 : 1; });
    if (probe.Started() && probe.Finish() == 0) {
        return std::string();
    }
    return "uid " + std::to_string(kStrangerUid) + " cannot run " + program +
           ": a directory above it is closed to other users";
}

std::string MakeSharedDir(const std::string& dir)
{
    const std::string shared = dir + kSharedDirName;
    EXPECT_EQ(mkdir(shared.c_str(), kSharedDirMode), 0) << shared;
    // Made first, then opened: the umask may have taken bits from the mode.
    EXPECT_EQ(chmod(shared.c_str(), kSharedDirMode), 0) << shared;
    // With 0711 others can pass through to the shared directory but cannot list what else is in
    // here.
    EXPECT_EQ(chmod(dir.c_str(), kSearchableMode), 0) << dir;
    return shared;
}

CStrangerProcess::CStrangerProcess(const std::function<int(int stopFd)>& body)
{
    int stop[2] = {-1, -1};
    if (pipe2(stop, O_CLOEXEC) != 0) {
        return;
    }
    // Nothing buffered may be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    m_nPid = fork();
    if (m_nPid == 0) {
        // If the child kept its copy of the write end, its stop descriptor would never reach
        // end-of-file.
        close(stop[1]);
        _exit(BecomeStranger() ? body(stop[0]) : kDropFailed);
    }
    close(stop[0]);
    m_nStopWrite = stop[1];
}

CStrangerProcess::~CStrangerProcess()
{
    if (m_nPid > 0) {
        // Killing first keeps the wait in Finish from depending on a body that ignores the stop
        // pipe.
        kill(m_nPid, SIGKILL);
    }
    Finish();
}

bool CStrangerProcess::Signal(int signal)
{
    return m_nPid > 0 && kill(m_nPid, signal) == 0;
}

int CStrangerProcess::Finish()
{
    if (m_nStopWrite >= 0) {
        // Closing the last write end is the stop signal: the body's read end reaches end-of-file.
        close(m_nStopWrite);
        m_nStopWrite = -1;
    }
    if (m_nPid <= 0) {
        // Also the answer when the fork failed or an earlier call has already collected the child.
        return kChildTimedOut;
    }
    const int status = WaitForChildEnd(m_nPid);
    // Forgotten after the wait, so a later Signal or the destructor cannot hit a process that
    // reuses the pid.
    m_nPid = -1;
    return status;
}

// The output file is opened here, by the test, so the child needs no right to the directory.
CPreparedCommand::CPreparedCommand(const std::vector<std::string>& argv,
                                   const std::string& outputPath)
    : m_args(argv), m_nOutput(open(outputPath.c_str(), kOutputFlags, kOutputMode))
{
    // The pointers refer into m_args, which must not change from here on.
    for (std::string& arg : m_args) {
        m_argv.push_back(arg.data());
    }
    m_argv.push_back(nullptr);
}

CPreparedCommand::~CPreparedCommand()
{
    if (m_nOutput >= 0) {
        close(m_nOutput);
    }
}

void CPreparedCommand::Exec() const
{
    // The descriptors made by dup2 do not inherit close-on-exec, so the output stays open in the
    // new program while the original closes.
    if (m_nOutput < 0 || dup2(m_nOutput, STDOUT_FILENO) < 0 || dup2(m_nOutput, STDERR_FILENO) < 0) {
        _exit(kExecFailed);
    }
    // The first argument doubles as the program's path, and PATH is not searched.
    execv(m_argv[0], m_argv.data());
    _exit(kExecFailed);
}

}  // namespace sgtest
