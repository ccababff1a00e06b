/*
 * Starts a program with its standard input and output on pipes and exchanges lines with it under
 * time limits. The constructor keeps the parent's end of each pipe, WriteLine and the read methods
 * use them, and Wait collects the exit status. Closing the input is the polite request to end;
 * WaitForExit turns to SIGKILL once its time is up. The pid and the pipes live apart: after Wait
 * the pid is gone, but lines can still be read and written.
 */
#include "LineProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace sgtest {

namespace {

constexpr std::chrono::milliseconds kPollStep(1);

bool Spawn(const std::vector<std::string>& arguments, pid_t& pid, int standardInput,
           int standardOutput)
{
    // The pointers borrow from the arguments, which outlive the call. argv[0] must be a path,
    // since posix_spawn does not search PATH.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}

}  // namespace

LineProcess::LineProcess(const std::vector<std::string>& argv)
    : m_pid(-1), m_nInput(-1), m_nOutput(-1)
{
    int input[2];
    int output[2];
    // Without O_CLOEXEC the program would inherit the write end of its own input and never see
    // that input end. The copies dup2 makes in Spawn do not carry the flag, so they survive the
    // exec.
    if (pipe2(input, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    if (!Spawn(argv, m_pid, input[0], output[1])) {
        m_pid = -1;
    }
    // The child's ends must be closed here, or the parent's own copy of output[1] would keep it
    // from seeing the end of the output.
    close(input[0]);
    close(output[1]);
    m_nInput = input[1];
    m_nOutput = output[0];
}

LineProcess::~LineProcess()
{
    // The input closes first so that the program can end by itself within the wait; the output
    // stays open until then, so its last lines do not meet a broken pipe.
    CloseInput();
    if (m_pid > 0) {
        Wait();
    }
    if (m_nOutput >= 0) {
        close(m_nOutput);
    }
}

bool LineProcess::WriteLine(const std::string& line) const
{
    const std::string text = line + "\n";
    return m_nInput >= 0 &&
           write(m_nInput, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool LineProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) const
{
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{m_nOutput, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char byte = '\0';
        // Reading byte by byte takes nothing beyond the newline, so no buffer has to be kept
        // between calls. An end of output in mid-line returns false.
        if (read(m_nOutput, &byte, 1) != 1) {
            return false;
        }
        if (byte == '\n') {
            return true;
        }
        line.push_back(byte);
    }
}

bool LineProcess::ReadLineStarting(const std::string& prefix, std::string& rest,
                                   std::chrono::milliseconds timeout) const
{
    // One deadline covers all the lines passed over: after 4000 of 10000 ms, the next read gets at
    // most 6000.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()))) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            rest = line.substr(prefix.size());
            return true;
        }
    }
    return false;
}

void LineProcess::CloseInput()
{
    if (m_nInput >= 0) {
        close(m_nInput);
        m_nInput = -1;
    }
}

int LineProcess::Wait(std::chrono::milliseconds timeout)
{
    int status = 0;
    const bool ended = m_pid > 0 && WaitForExit(m_pid, timeout, status);
    // Cleared in either case, as the pid is reaped by now and the system may reuse it; a second
    // Wait gives -1.
    m_pid = -1;
    return ended ? status : -1;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // 0 means still running and -1 that there is no such child. Checking before the deadline
        // lets even a zero timeout reap a process that has already ended.
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped != 0) {
            return reaped == pid;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking call reaps the process and leaves no
            // zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace sgtest
