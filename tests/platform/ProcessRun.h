#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/ExecEnvironment.h"

namespace sgtest {

// A program of this build, started with this process's environment plus the changes, its
// output (standard output and error together, or standard output alone when `errorFile` names
// where standard error goes) read through a pipe. Every wait is bounded; a child still running
// when the object goes is killed and reaped.
class CChildProcess {
public:
    CChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                  const std::string& errorFile = "");
    ~CChildProcess();

    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_nPid > 0; }
    // Reads until the output holds `text` (true) or the bound passes or the output ends.
    bool WaitForOutput(const std::string& text);
    // Ends the child's standard input.
    void CloseInput();
    // Sends the child a signal; false when it is not running.
    bool Signal(int signal);
    // Waits for the child to end and reads the rest of its output; the exit status, or -1.
    int Wait();
    const std::string& Output() const { return m_strOutput; }

private:
    bool ReadSome(int timeoutMs);

    pid_t m_nPid = -1;
    int m_nInput = -1;
    int m_nOutput = -1;
    std::string m_strOutput;
};

// Runs a program to its end: its exit status, and its output in `output`.
int RunProgram(const std::vector<std::string>& argv, const EnvChanges& env, std::string& output);

// The path of a program or library this build made.
std::string BuiltProgram(const std::string& name);
std::string BuiltLibrary(const std::string& name);

}  // namespace sgtest
