// The protected process tree of the loader tests, run as a copy from under a safe process path:
// it forks a child that only waits, prints the child's id and then obeys its standard input,
// where "signal" makes it send SIGUSR1 to the child from inside the tree. At the end of its
// input both processes end.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kSignalCommand[] = "signal\n";
constexpr char kSentReply[] = "sent";
constexpr int kLineSize = 64;

[[noreturn]] void WaitForever()
{
    // Ends with the tree, whoever ends the parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        pause();
    }
}

}  // namespace

int main()
{
    // Ignored signals still count as sent; the tree survives any number of them.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        WaitForever();
    }
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strcmp(line, kSignalCommand) == 0) {
            kill(child, SIGUSR1);
            std::puts(kSentReply);
            std::fflush(stdout);
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
}
