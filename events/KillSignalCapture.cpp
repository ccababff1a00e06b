#include "events/KillSignalCapture.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include "ToolUtil.h"
#include "events/UserModeSignalSlot.h"

namespace {

using PlainHandler = void (*)(int);
using InfoHandler = void (*)(int, siginfo_t*, void*);

// Not hooked: SIGKILL and SIGSTOP cannot be, SIGTERM, SIGCHLD, SIGCONT, SIGURG and SIGWINCH
// keep what the host gave them, and the three terminal stops are ignored. glibc refuses any
// action on 32 and 33, its own thread signals, so those stay as they are.
constexpr int kHookedSignals[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 14, 16, 24, 25, 26, 27,
    29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
    47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
};
static_assert(std::size(kHookedSignals) == 54);

constexpr int kIgnoredSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Signal numbers run from 1 to 64.
constexpr int kSignalLimit = 65;

// A process can give a signal any code up to 0 (rt_sigqueueinfo, pidfd_send_signal with its
// own information), and with it any sender id; the kernel keeps for itself only the positive
// codes (faults, child events, the kernel's own) and, towards another process, 0 (kill, also
// the kernel's SIGPIPE for a broken pipe, sent in the writer's name) and SI_TKILL (tgkill),
// which carry the real sender.
constexpr int kHighestSentCode = 0;

enum SignalSource {
    SIGNAL_FROM_OTHER_PROCESS,
    SIGNAL_KILLED_BY_SELF,
    SIGNAL_RAISED,
};

CUserModeSignalSlot s_nLastUserModeSignalInfo;

// Read in signal context, so plain atomics indexed by signal number rather than maps.
std::atomic<PlainHandler> s_pfnPlainHandlers[kSignalLimit] = {};
std::atomic<InfoHandler> s_pfnInfoHandlers[kSignalLimit] = {};

std::atomic<bool> s_bFilterInstalled{false};

bool IsIgnored(const struct sigaction& action)
{
    return action.sa_handler == SIG_IGN;
}

void RememberPrevious(int sig, const struct sigaction& previous)
{
    if (previous.sa_handler == SIG_DFL) {
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        s_pfnInfoHandlers[sig].store(previous.sa_sigaction);
    } else {
        s_pfnPlainHandlers[sig].store(previous.sa_handler);
    }
}

// The previous action is recorded before the hook goes in, so that a signal arriving in
// between already finds it. A signal whose hook cannot go in keeps its behaviour.
void HookSignal(int sig, const struct sigaction& hook)
{
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0 || IsIgnored(previous)) {
        return;
    }
    RememberPrevious(sig, previous);
    sigaction(sig, &hook, nullptr);
}

void IgnoreSignal(int sig)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(sig, &ignore, nullptr);
}

struct sigaction HookAction()
{
    struct sigaction hook {};
    hook.sa_sigaction = &HookHandler;
    hook.sa_flags = SA_SIGINFO;
    sigemptyset(&hook.sa_mask);
    for (const int sig : kHookedSignals) {
        sigaddset(&hook.sa_mask, sig);
    }
    return hook;
}

void CaptureSignal(const siginfo_t& info)
{
    UserModeSignalInfo capture;
    // Signal context: time() is async-signal-safe, the host's time service (a lock) is not.
    capture.time = static_cast<uint64_t>(time(nullptr));
    std::memcpy(capture.info, &info, sizeof(capture.info));
    s_nLastUserModeSignalInfo.Store(capture);
}

// A timer's expiry carries the timer's id; only a POSIX timer of this process has one that the
// kernel knows here (timer_getoverrun fails with EINVAL for any other, and is safe in a signal
// handler). glibc takes a negative id for one of its thread timers, so none is asked about.
bool IsOwnTimer(const siginfo_t& info)
{
    return info.si_timerid >= 0 &&
           timer_getoverrun(reinterpret_cast<timer_t>(static_cast<intptr_t>(info.si_timerid))) >= 0;
}

// The kill and tgkill of the process's own: an id another process cannot put in their place.
SignalSource SourceOfOwnSend(const siginfo_t& info)
{
    // raise, abort and pthread_kill of the process's own are meant for its handlers.
    return info.si_code == SI_USER ? SIGNAL_KILLED_BY_SELF : SIGNAL_RAISED;
}

SignalSource SourceOf(const siginfo_t* info)
{
    if (info == nullptr || info->si_code > kHighestSentCode) {
        return SIGNAL_RAISED;
    }
    if (info->si_code == SI_USER || info->si_code == SI_TKILL) {
        return info->si_pid == getpid() ? SourceOfOwnSend(*info) : SIGNAL_FROM_OTHER_PROCESS;
    }
    if (info->si_code == SI_TIMER && IsOwnTimer(*info)) {
        return SIGNAL_RAISED;
    }
    // Sender and code are the sender's choice: even a signal that names this process as its
    // sender may come from another.
    return SIGNAL_FROM_OTHER_PROCESS;
}

void PassOn(int sig, siginfo_t* info, void* context)
{
    if (sig > 0 && sig < kSignalLimit) {
        if (const PlainHandler plain = s_pfnPlainHandlers[sig].load()) {
            plain(sig);
            return;
        }
        if (const InfoHandler withInfo = s_pfnInfoHandlers[sig].load()) {
            withInfo(sig, info, context);
            return;
        }
    }
    zyn::CToolUtil::Terminate();
}

}  // namespace

void FilterSigHandler()
{
    // A second pass would record the hook as its own predecessor.
    if (s_bFilterInstalled.exchange(true)) {
        return;
    }
    const struct sigaction hook = HookAction();
    for (const int sig : kIgnoredSignals) {
        IgnoreSignal(sig);
    }
    for (const int sig : kHookedSignals) {
        HookSignal(sig, hook);
    }
}

// Edge: called by the kernel on whatever thread it picks; only async-signal-safe work here.
void HookHandler(int sig, siginfo_t* info, void* context) noexcept
{
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    switch (SourceOf(info)) {
        case SIGNAL_FROM_OTHER_PROCESS:
            CaptureSignal(*info);
            break;
        case SIGNAL_KILLED_BY_SELF:
            // Swallowed: no attack, and a capture still waiting must not be overwritten.
            break;
        case SIGNAL_RAISED:
            PassOn(sig, info, context);
            break;
    }
    errno = savedErrno;
}

bool FatchKillSignalFromUserMode(UserModeSignalInfo& out)
{
    return s_nLastUserModeSignalInfo.Take(out);
}
