#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sgtest {

// A uid and gid no account of the machine uses: a local user nobody trusts.
constexpr uid_t kStrangerUid = 65533;
constexpr gid_t kStrangerGid = 65533;

// Empty when this process can start processes as the stranger (it runs as root); otherwise the
// reason, for GTEST_SKIP.
std::string WhyNoStranger();

// Empty when the stranger may run `program`; otherwise the reason, for GTEST_SKIP. A build tree
// below a directory closed to other users (as `mktemp -d` makes one) is out of its reach.
std::string WhyStrangerCannotRun(const std::string& program);

// A directory in `dir` that anyone may make entries in, as /tmp: a console directory made there
// can be taken by the stranger once it is gone. `dir` is opened for search by others.
std::string MakeSharedDir(const std::string& dir);

// A child forked from the test that runs as the stranger: no supplementary groups, its gid and
// uid dropped before `body` runs. The test may have threads of its own, so `body` must stick to
// async-signal-safe calls (system calls, no allocation, no locks); its result is the child's
// exit status (the exit status is 126 when the drop failed). The child ends with the test
// process, and is killed and reaped when the object goes.
class CStrangerProcess {
public:
    // `body` receives the read end of a pipe that becomes readable (at its end) once Finish is
    // called, so a child that serves until told to stop waits on it too.
    explicit CStrangerProcess(const std::function<int(int stopFd)>& body);
    ~CStrangerProcess();

    CStrangerProcess(const CStrangerProcess&) = delete;
    CStrangerProcess& operator=(const CStrangerProcess&) = delete;

    bool Started() const { return m_nPid > 0; }
    pid_t Pid() const { return m_nPid; }
    // False when the child is not running.
    bool Signal(int signal);
    // Tells the child to stop and waits, bounded, for its end: its exit status, or a value of
    // common/ChildProcess.h when it did not end by itself.
    int Finish();

private:
    pid_t m_nPid = -1;
    int m_nStopWrite = -1;
};

// A command prepared before a fork, so the child only has to exec it.
class CPreparedCommand {
public:
    CPreparedCommand(const std::vector<std::string>& argv, const std::string& outputPath);
    ~CPreparedCommand();

    CPreparedCommand(const CPreparedCommand&) = delete;
    CPreparedCommand& operator=(const CPreparedCommand&) = delete;

    // Standard output and error to the output file, then the program; never returns (127 when
    // the exec fails). Async-signal-safe.
    [[noreturn]] void Exec() const;

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
    int m_nOutput;
};

}  // namespace sgtest
