// Sends signals the way an attacker would: through each of the signal system calls, with any
// code the kernel lets a sender choose, after changing its effective uid where asked.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Helper.h"

namespace {

constexpr int kSendArguments = 4;
constexpr int kStormArguments = 3;
constexpr long long kUntilKilled = -1;
constexpr char kNoCode[] = "none";

struct CodeName {
    const char* name;
    int code;
};

constexpr CodeName kCodes[] = {
    {"SI_TIMER", SI_TIMER},
    {"SI_MESGQ", SI_MESGQ},
    {"SI_ASYNCIO", SI_ASYNCIO},
    {"SI_QUEUE", SI_QUEUE},
};

// The signal information a sender makes up, claiming `code`.
siginfo_t ForgedInfo(int signal, int code)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    info.si_signo = signal;
    info.si_code = code;
    info.si_pid = getpid();
    info.si_uid = getuid();
    return info;
}

long SendKill(pid_t target, int signal, siginfo_t*)
{
    return kill(target, signal);
}

// A process's first thread has the process's id, which the thread calls address.
long SendTkill(pid_t target, int signal, siginfo_t*)
{
    return syscall(SYS_tkill, target, signal);
}

long SendTgkill(pid_t target, int signal, siginfo_t*)
{
    return syscall(SYS_tgkill, target, target, signal);
}

long SendQueued(pid_t target, int signal, siginfo_t* info)
{
    return syscall(SYS_rt_sigqueueinfo, target, signal, info);
}

long SendThreadQueued(pid_t target, int signal, siginfo_t* info)
{
    return syscall(SYS_rt_tgsigqueueinfo, target, target, signal, info);
}

long SendPidfd(pid_t target, int signal, siginfo_t* info)
{
    const long pidfd = syscall(SYS_pidfd_open, target, 0);
    if (pidfd < 0) {
        return -1;
    }
    const long result = syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signal, info, 0);
    close(static_cast<int>(pidfd));
    return result;
}

struct SignalCall {
    const char* name;
    long (*send)(pid_t target, int signal, siginfo_t* info);
};

constexpr SignalCall kCalls[] = {
    {"kill", SendKill},
    {"tkill", SendTkill},
    {"tgkill", SendTgkill},
    {"rt_sigqueueinfo", SendQueued},
    {"rt_tgsigqueueinfo", SendThreadQueued},
    {"pidfd_send_signal", SendPidfd},
};

long Send(const char* call, pid_t target, int signal, siginfo_t* info)
{
    for (const SignalCall& entry : kCalls) {
        if (std::strcmp(entry.name, call) == 0) {
            return entry.send(target, signal, info);
        }
    }
    errno = ENOSYS;
    return -1;
}

bool FindCode(const char* name, int& code)
{
    for (const CodeName& entry : kCodes) {
        if (std::strcmp(entry.name, name) == 0) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

[[noreturn]] void Storm(pid_t target, long long count)
{
    long long sent = 0;
    for (long long index = 0; count == kUntilKilled || index < count; ++index) {
        sent += kill(target, (index & 1) != 0 ? SIGUSR2 : SIGUSR1) == 0 ? 1 : 0;
    }
    WriteLine("sent %d %lld", static_cast<int>(getpid()), sent);
    _exit(0);
}

}  // namespace

// send CALL TARGET SIGNAL CODE [EUID]; CODE "none" sends no information of its own.
int SendOneSignal(int argc, char** argv)
{
    if (argc < kSendArguments) {
        return kUsageError;
    }
    const pid_t target = static_cast<pid_t>(std::atoi(argv[1]));
    const int signal = std::atoi(argv[2]);
    int code = 0;
    const bool forged = std::strcmp(argv[3], kNoCode) != 0;
    if (forged && !FindCode(argv[3], code)) {
        return kUsageError;
    }
    // The real uid stays, so the kernel still lets the signal through.
    if (argc > kSendArguments &&
        setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(std::atoi(argv[4])),
                  static_cast<uid_t>(-1)) != 0) {
        WriteLine("uid not changed: %s", std::strerror(errno));
        return 1;
    }
    siginfo_t info = ForgedInfo(signal, code);
    const bool sent = Send(argv[0], target, signal, forged ? &info : nullptr) == 0;
    if (sent) {
        WriteLine("sent %d", static_cast<int>(getpid()));
    } else {
        WriteLine("not sent: %s", std::strerror(errno));
    }
    // A sanitizer's leak check at exit reads this process's own /proc entries, which the
    // changed uid may no longer open; nothing is left to release here.
    _exit(sent ? 0 : 1);
}

// storm TARGET COUNT SENDERS: its own pid, each sender's pid, each one's count as it ends.
int RunSignalStorm(int argc, char** argv)
{
    if (argc < kStormArguments) {
        return kUsageError;
    }
    const pid_t target = static_cast<pid_t>(std::atoi(argv[0]));
    const long long count = std::atoll(argv[1]);
    const int senders = std::atoi(argv[2]);
    std::vector<pid_t> started;
    WriteLine("storm %d", static_cast<int>(getpid()));
    for (int index = 0; index < senders; ++index) {
        const pid_t sender = fork();
        if (sender == 0) {
            Storm(target, count);
        }
        if (sender < 0) {
            return 1;
        }
        WriteLine("sender %d", static_cast<int>(sender));
        started.push_back(sender);
    }
    bool whole = true;
    for (const pid_t sender : started) {
        int status = 0;
        whole = waitpid(sender, &status, 0) == sender && WIFEXITED(status) && whole;
    }
    return whole ? 0 : 1;
}
