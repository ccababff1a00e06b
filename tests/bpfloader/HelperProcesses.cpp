/*
 * Lets a test drive two helper processes by writing request lines to their input and reading
 * answer lines back. An outside process passes on what a program prints until a "done " line
 * closes the request, so requests must go one at a time. An agent process may print records at any
 * moment, so its reader queues those that arrive while it looks for an answer, and NextRecord
 * empties that queue first. Both constructors wait for a first line that carries a pid; without it
 * the pid stays -1.
 */
#include "HelperProcesses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/Fixture.h"

namespace sgtest {

namespace {

constexpr char kKillProgram[] = "/bin/kill";
constexpr char kTimedKill[] = "@kill";
constexpr char kDone[] = "done ";
constexpr char kSent[] = "sent ";
constexpr char kEvent[] = "event ";
constexpr char kOk[] = "ok ";
constexpr char kPin[] = "pin ";
constexpr char kNoPin[] = "-";
constexpr char kStopped[] = "stopped ";

// The agent in a new pid namespace is the child of the program that made it.
pid_t FindAgent(pid_t started, pid_t seen)
{
    if (seen == started) {
        return started;
    }
    const std::string children = ReadFile("/proc/" + std::to_string(started) + "/task/" +
                                          std::to_string(started) + "/children");
    // strtol takes the first child listed: "413 " gives 413, and an empty list gives 0, which
    // Running() counts as not running.
    return static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
}

std::string JoinWords(const std::vector<std::string>& words)
{
    // Words are parted by one blank and not quoted, so none may hold a blank or a newline.
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

}  // namespace

OutsideProcess::OutsideProcess(const std::string& helper) : m_process({helper, "serve"}), m_pid(-1)
{
    // Wait() reaps the started program and clears its pid, but the pipes stay open and lead to the
    // process left behind, so m_pid has to come from the ready line.
    std::string ready;
    // The program started leaves its child, the outside process, behind at once.
    if (m_process.Started() && m_process.Wait() == 0 &&
        m_process.ReadLineStarting("ready ", ready)) {
        m_pid = static_cast<pid_t>(std::strtol(ready.c_str(), nullptr, 10));
    }
}

bool OutsideProcess::Start(const std::vector<std::string>& argv)
{
    return m_process.WriteLine(JoinWords(argv));
}

bool OutsideProcess::Finish(OutsideRun& run)
{
    run = OutsideRun();
    std::string line;
    while (m_process.ReadLine(line)) {
        if (line.compare(0, std::strlen(kDone), kDone) == 0) {
            std::istringstream fields(line.substr(std::strlen(kDone)));
            // The status is a raw wait status: "done 412 256" means that pid 412 exited with 1.
            return static_cast<bool>(fields >> run.pid >> run.status);
        }
        run.lines.push_back(line);
    }
    return false;
}

bool OutsideProcess::Run(const std::vector<std::string>& argv, OutsideRun& run)
{
    return Start(argv) && Finish(run);
}

pid_t OutsideProcess::Kill(pid_t target, const char* signalName)
{
    OutsideRun run;
    if (!Run({kKillProgram, "-s", signalName, std::to_string(target)}, run) ||
        !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        return -1;
    }
    return run.pid;
}

pid_t OutsideProcess::Send(const std::string& program, const std::string& call, pid_t target,
                           int signal, const std::string& code)
{
    OutsideRun run;
    // The last line printed must name the same pid as the done line, which shows that the process
    // started is itself the sender.
    if (!Run({program, "send", call, std::to_string(target), std::to_string(signal), code}, run) ||
        run.status != 0 || run.lines.empty() ||
        run.lines.back() != kSent + std::to_string(run.pid)) {
        return -1;
    }
    return run.pid;
}

bool OutsideProcess::StartTimedKill(pid_t target, int signal)
{
    // The answer is a done line with a third field; TimedKillSentAt has to read it before the next
    // request is made.
    return Start({kTimedKill, std::to_string(target), std::to_string(signal)});
}

long long OutsideProcess::TimedKillSentAt()
{
    std::string line;
    if (!m_process.ReadLineStarting(kDone, line)) {
        return -1;
    }
    int pid = 0;
    int result = -1;
    long long sentAt = -1;
    std::istringstream fields(line);
    // "done 412 0 98765" gives 98765; a result other than 0 or a missing third field gives -1.
    return fields >> pid >> result >> sentAt && result == 0 ? sentAt : -1;
}

AgentProcess::AgentProcess(const std::vector<std::string>& prefix, const std::string& helper,
                           const std::string& library, const std::string& object)
    : m_process([&] {
          std::vector<std::string> argv = prefix;
          argv.insert(argv.end(), {helper, "agent", library, object});
          return argv;
      }()),
      m_globalPid(-1),
      m_seenPid(-1)
{
    std::string running;
    if (m_process.Started() && ReadAnswer("running ", running)) {
        m_seenPid = static_cast<pid_t>(std::strtol(running.c_str(), nullptr, 10));
        m_globalPid = FindAgent(m_process.Pid(), m_seenPid);
    }
}

// Records of an earlier run may come before the agent says it runs, and any time after.
bool AgentProcess::ReadAnswer(const std::string& prefix, std::string& rest)
{
    std::string line;
    while (m_process.ReadLine(line)) {
        // Tested before the event check, so a caller asking for an event gets it directly and it
        // is not queued as well.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            rest = line.substr(prefix.size());
            return true;
        }
        if (line.compare(0, std::strlen(kEvent), kEvent) == 0) {
            m_records.push_back(line.substr(std::strlen(kEvent)));
        }
    }
    return false;
}

bool AgentProcess::Command(const std::string& line)
{
    std::string result;
    return m_process.WriteLine(line) && ReadAnswer(kOk, result) && result == "0";
}

bool AgentProcess::Protect(const std::string& safeDir)
{
    // If the path is refused, "status 1" is not sent.
    return Command("proc " + safeDir) && Command("status 1");
}

bool AgentProcess::NextRecord(AgentRecord& record)
{
    std::string line;
    if (!m_records.empty()) {
        line = m_records.front();
        m_records.pop_front();
    } else if (!ReadAnswer(kEvent, line)) {
        return false;
    }
    std::istringstream fields(line);
    return static_cast<bool>(fields >> record.signal >> record.src_pid >> record.parent_pid >>
                             record.dst_pid);
}

std::string AgentProcess::RecordPin()
{
    std::string pin;
    // The agent prints no pin line when its status query fails; the read then ends by timeout and
    // the result is empty.
    if (!m_process.WriteLine("pin") || !ReadAnswer(kPin, pin) || pin == kNoPin) {
        return std::string();
    }
    return pin;
}

bool AgentProcess::Stop()
{
    std::string result;
    const bool stopped =
        m_process.WriteLine("stop") && ReadAnswer(kStopped, result) && result == "0";
    // Wait() stands first so that the process is reaped even when the answer was wrong or absent.
    return m_process.Wait() == 0 && stopped;
}

bool AgentProcess::Kill()
{
    // Given 0 or -1, kill() would signal a whole process group or every process the test may
    // signal.
    if (m_globalPid <= 0 || kill(m_globalPid, SIGKILL) != 0) {
        return false;
    }
    m_process.Wait();
    return true;
}

}  // namespace sgtest
