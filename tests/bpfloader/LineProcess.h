#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sgtest {

// Far beyond what a helper needs for one answer.
constexpr std::chrono::milliseconds kAnswerWait(10000);

// A program started with pipes on its standard input and output, spoken to in lines. The end of
// its input asks it to end; it is reaped when the object goes, killed if it does not end.
class LineProcess {
public:
    explicit LineProcess(const std::vector<std::string>& argv);
    ~LineProcess();

    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool WriteLine(const std::string& line) const;
    // The next line, without its end, waiting at most `timeout`.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout = kAnswerWait) const;
    // The next line that starts with `prefix`, the rest of it; the lines before are passed over.
    bool ReadLineStarting(const std::string& prefix, std::string& rest,
                          std::chrono::milliseconds timeout = kAnswerWait) const;
    void CloseInput();
    // Reaps the process within the wait; its wait status, or -1 when it had to be killed.
    int Wait(std::chrono::milliseconds timeout = kAnswerWait);

private:
    pid_t m_pid;
    int m_nInput;
    int m_nOutput;
};

// Reaps the process within the wait, killing it once the wait is over.
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout, int& status);

}  // namespace sgtest
