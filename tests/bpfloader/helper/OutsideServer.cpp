// A process outside the agent's tree: started by the test, it leaves its parent at once and so
// is no descendant of the agent that runs the loader later. It runs each program it is asked
// for, one line of arguments at a time, as its own child, and ends at the end of its input.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Helper.h"

namespace {

constexpr std::size_t kRequestSize = 1024;
// A request that the server answers itself, without a child: "kill TARGET SIGNAL", the time
// taken right before the call in the reply, for latency figures.
constexpr char kTimedKill[] = "@kill";
constexpr int kExecFailed = 127;

long long MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::vector<std::string> SplitWords(const char* line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) {
        words.push_back(word);
    }
    return words;
}

[[noreturn]] void ExecRequest(const std::vector<std::string>& words)
{
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(kExecFailed);
}

void RunRequest(const std::vector<std::string>& words)
{
    if (words.size() == 3 && words[0] == kTimedKill) {
        const long long sentAt = MonotonicNanoseconds();
        const int result = kill(std::atoi(words[1].c_str()), std::atoi(words[2].c_str()));
        WriteLine("done %d %d %lld", static_cast<int>(getpid()), result, sentAt);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        ExecRequest(words);
    }
    int status = -1;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    WriteLine("done %d %d", static_cast<int>(child), status);
}

}  // namespace

int RunOutsideServer()
{
    const pid_t server = fork();
    if (server != 0) {
        return server > 0 ? 0 : 1;
    }
    WriteLine("ready %d", static_cast<int>(getpid()));
    char line[kRequestSize];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        const std::vector<std::string> words = SplitWords(line);
        if (!words.empty()) {
            RunRequest(words);
        }
    }
    return 0;
}
