/*
 * Starts a program with its standard streams on pipes, collects what it prints and reaps it within
 * a time bound. The constructor spawns the child; ReadSome takes one piece from the pipe, and
 * WaitForOutput and Wait loop over it until the text appears, the output ends or the deadline
 * passes. A positive m_nPid means a child is still to be reaped, and Signal, Wait and the
 * destructor go by it. A program that reads its standard input to the end needs CloseInput before
 * Wait.
 */
#include "ProcessRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace sgtest {

namespace {

constexpr std::chrono::seconds kRunBound(30);
constexpr int kReadPollMs = 50;
constexpr std::chrono::milliseconds kReapPause(5);
// Opened in the child as its standard error, which must survive the exec.
constexpr int kErrorFileFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr mode_t kErrorFileMode = 0600;

}  // namespace

CChildProcess::CChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                             const std::string& errorFile)
{
    int input[2];
    int output[2];
    // dup2 clears the close-on-exec flag on its copies, so the child keeps just its standard
    // streams. If it inherited the write end of its own input pipe, it would never see that input
    // end.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (errorFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                         kErrorFileFlags, kErrorFileMode);
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = ChangedEnvironment(env);
    const int spawned = posix_spawn(&m_nPid, args[0].c_str(), &actions, nullptr,
                                    Pointers(args).data(), Pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // While the parent held this write end, reading the output would never reach its end.
    close(output[1]);
    m_nInput = input[1];
    m_nOutput = output[0];
    // posix_spawn returns the error number instead of setting errno, and the pid is not to be
    // relied on after a failure.
    if (spawned != 0) {
        m_nPid = -1;
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    }
}

CChildProcess::~CChildProcess()
{
    if (m_nPid > 0) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
    }
    CloseInput();
    if (m_nOutput >= 0) {
        close(m_nOutput);
    }
}

bool CChildProcess::ReadSome(int timeoutMs)
{
    pollfd ready{m_nOutput, POLLIN, 0};
    // True means "keep going", not "data arrived": a timeout counts as true, and the callers watch
    // the deadline.
    if (poll(&ready, 1, timeoutMs) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t got = read(m_nOutput, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    m_strOutput.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool CChildProcess::WaitForOutput(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (m_strOutput.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !ReadSome(kReadPollMs)) {
            return m_strOutput.find(text) != std::string::npos;
        }
    }
    return true;
}

void CChildProcess::CloseInput()
{
    if (m_nInput >= 0) {
        close(m_nInput);
        m_nInput = -1;
    }
}

bool CChildProcess::Signal(int signal)
{
    return m_nPid > 0 && kill(m_nPid, signal) == 0;
}

int CChildProcess::Wait()
{
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    // Output is drained before reaping, since a child blocked on a full pipe could not exit. The
    // same deadline covers both loops.
    while (ReadSome(kReadPollMs) && std::chrono::steady_clock::now() < deadline) {
    }
    int status = 0;
    while (m_nPid > 0 && waitpid(m_nPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "child " << m_nPid << " did not end";
            return -1;
        }
        std::this_thread::sleep_for(kReapPause);
    }
    m_nPid = -1;
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& argv, const EnvChanges& env, std::string& output)
{
    CChildProcess child(argv, env);
    child.CloseInput();
    // Wait needs a started child: with none, status would stay 0 and read as a successful exit.
    const int status = child.Started() ? child.Wait() : -1;
    output = child.Output();
    return status;
}

std::string BuiltProgram(const std::string& name)
{
    return std::string(SG_TEST_BIN_DIR) + "/" + name;
}

std::string BuiltLibrary(const std::string& name)
{
    return std::string(SG_TEST_LIB_DIR) + "/" + name;
}

}  // namespace sgtest
