#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ProcessUtilForwarder.h"

namespace sgtest {

// Real processes the test starts, and the host's process queries over them: while the object
// lives, the module's listing queries see only these children (so no process of the machine,
// or of a test running beside this one, can be taken for them or killed), and every query about
// one process is the real one. Kills and process handles reach only these children. A child
// killed with SIGKILL is reaped at once, as init reaps an old driver program within the second
// the module gives it. Children still running at the end are killed and reaped.
class RealChildProcesses : public ProcessUtilForwarder {
public:
    RealChildProcesses();
    virtual ~RealChildProcesses();

    // Starts `program` (its argument zero is its path) and returns its pid; fails the test and
    // returns -1 when it cannot.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments = {});
    // Starts `program` as user `uid` with the whole argument vector `argv` (argument zero
    // included, so it may differ from the program's path); returns once the program runs.
    pid_t StartAs(uid_t uid, const std::string& program, const std::vector<std::string>& argv);
    // Starts `program` under the process id `pid`, which must be free; -1 with errno when the
    // kernel does not let this process choose ids (it takes root).
    pid_t StartAtPid(pid_t pid, const std::string& program,
                     const std::vector<std::string>& arguments);
    // Kills and reaps one child, which frees its id.
    void End(pid_t pid);
    // The child has not ended (a child never reaped reads as alive).
    bool IsAlive(pid_t pid) const;

    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override;
    // The machine may run any number of processes of the name; all are asked for, then
    // filtered.
    bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                       bool ignoreCase) override;
    bool KillProcess(int pid) override;
    int OpenProcessHandle(int pid) override;
    bool SignalProcessHandle(int handle, int signal) override;
    void CloseProcessHandle(int handle) override;

private:
    // Waits a bounded time for a killed child's end.
    void Reap(pid_t pid);
    // Waits for a child started by fork to run its program: the pipe's end reads end-of-file
    // once the program replaced the child, an errno when it could not.
    pid_t AwaitExec(pid_t pid, int readEnd, const std::string& program);

    zyn::IProcessUtil* m_pPrevious;
    // Started and not yet reaped.
    std::set<pid_t> m_children;
    // Each open handle and the child it was opened on.
    std::map<int, pid_t> m_handles;
};

}  // namespace sgtest
