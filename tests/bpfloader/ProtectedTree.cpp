// The protected process tree of the loader tests, run as a copy from under a safe process path:
// it forks a child that only waits, prints the child's id and then obeys its standard input:
//   "signal"  the root sends SIGUSR1 to its child from inside the tree
//   "timer"   a POSIX timer of the root's raises SIGALRM for it
//   "pipe"    the root writes to a pipe nobody reads, so the kernel raises SIGPIPE for it
// each answered with one line once done. Commands given as arguments run first, for a tree
// started where nobody writes to it. At the end of its input both processes end.
//
// The tree signals nothing on its own: a tree started outside the agent's tree is no trusted
// sender, and any signal it sent would be reported.

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kLineSize = 64;
constexpr long kTimerNanoseconds = 1000000;
constexpr timespec kTimerWait = {5, 0};

pid_t s_child = -1;

[[noreturn]] void WaitForever(pid_t parent)
{
    // Ends with the tree, whoever ends the parent, even when the parent ended first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(0);
    }
    for (;;) {
        pause();
    }
}

const char* SignalChild()
{
    kill(s_child, SIGUSR1);
    return "sent";
}

// The alarm is taken synchronously: whether a handler runs depends on the mask the tree was
// started with and, in a sanitizer build, on when the runtime passes a deferred signal on.
const char* RaiseTimer()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        return "no timer";
    }
    itimerspec once{};
    once.it_value.tv_nsec = kTimerNanoseconds;
    siginfo_t info{};
    int taken = -1;
    if (timer_settime(timer, 0, &once, nullptr) == 0) {
        do {
            taken = sigtimedwait(&alarm, &info, &kTimerWait);
        } while (taken < 0 && errno == EINTR);
    }
    timer_delete(timer);
    return taken == SIGALRM && info.si_code == SI_TIMER ? "fired" : "not fired";
}

const char* RaisePipe()
{
    int ends[2];
    if (pipe(ends) != 0) {
        return "no pipe";
    }
    close(ends[0]);
    const char byte = 0;
    const bool refused = write(ends[1], &byte, 1) < 0;
    close(ends[1]);
    return refused ? "piped" : "not piped";
}

struct Command {
    const char* line;
    const char* (*run)();
};

constexpr Command kCommands[] = {
    {"signal", SignalChild},
    {"timer", RaiseTimer},
    {"pipe", RaisePipe},
};

void Obey(const char* line)
{
    for (const Command& command : kCommands) {
        if (std::strcmp(line, command.line) == 0) {
            std::puts(command.run());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Ignored signals still count as sent; the tree survives any number of them.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t root = getpid();
    s_child = fork();
    if (s_child < 0) {
        return 1;
    }
    if (s_child == 0) {
        WaitForever(root);
    }
    std::printf("%d\n", static_cast<int>(s_child));
    std::fflush(stdout);
    for (int index = 1; index < argc; ++index) {
        Obey(argv[index]);
    }
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        Obey(line);
    }
    // The child goes by its parent-death signal, which the kernel raises: no sender of ours.
    return 0;
}
