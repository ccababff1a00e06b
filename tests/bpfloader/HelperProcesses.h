#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "LineProcess.h"

namespace sgtest {

// What a program the outside process ran printed, and how it ended.
struct OutsideRun {
    pid_t pid = -1;
    int status = -1;
    std::vector<std::string> lines;
};

// A process outside the agent's tree, started before the loader runs: it leaves the test at
// once, so neither it nor what it starts descends from the agent. It runs programs on request.
class OutsideProcess {
public:
    explicit OutsideProcess(const std::string& helper);

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Asks for `argv` to run; its lines come with Finish, or one by one with ReadLine.
    bool Start(const std::vector<std::string>& argv);
    bool ReadLine(std::string& line) const { return m_process.ReadLine(line); }
    bool Finish(OutsideRun& run);
    bool Run(const std::vector<std::string>& argv, OutsideRun& run);
    // "kill -s NAME TARGET" by the kill program; its pid, or -1.
    pid_t Kill(pid_t target, const char* signalName);
    // One signal through `call` by `program`, a copy of the helper; the sender's pid, or -1.
    pid_t Send(const std::string& program, const std::string& call, pid_t target, int signal,
               const std::string& code);
    // The outside process itself sends the signal, and then tells the monotonic time in
    // nanoseconds right before the call: -1 when the call failed.
    bool StartTimedKill(pid_t target, int signal);
    long long TimedKillSentAt();

private:
    LineProcess m_process;
    pid_t m_pid;
};

// One record an agent process printed: pids as the agent sees them.
struct AgentRecord {
    int signal = 0;
    uint32_t src_pid = 0;
    uint32_t parent_pid = 0;
    uint32_t dst_pid = 0;
};

// An agent process of its own that runs the loader, started through `prefix` (for example a
// new pid namespace); the helper's copy `helper` is its executable.
class AgentProcess {
public:
    AgentProcess(const std::vector<std::string>& prefix, const std::string& helper,
                 const std::string& library, const std::string& object);

    // The program runs; Pid() is the agent's pid in the root namespace, SeenPid() its own.
    bool Running() const { return m_globalPid > 0; }
    pid_t Pid() const { return m_globalPid; }
    pid_t SeenPid() const { return m_seenPid; }
    // Protects the agent's tree under `safeDir` and switches reporting on.
    bool Protect(const std::string& safeDir);
    bool NextRecord(AgentRecord& record);
    // Where the records wait between runs; empty when they are not kept.
    std::string RecordPin();
    // Stops the run as an uninstall does; true once it ended in order.
    bool Stop();
    // The agent as a kernel or an attacker ends it: no stop, no clean-up.
    bool Kill();

private:
    bool Command(const std::string& line);
    // The next line, keeping records that come in between for NextRecord.
    bool ReadAnswer(const std::string& prefix, std::string& rest);

    LineProcess m_process;
    pid_t m_globalPid;
    pid_t m_seenPid;
    std::deque<std::string> m_records;
};

}  // namespace sgtest
