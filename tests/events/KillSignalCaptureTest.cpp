#include "events/KillSignalCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/ChildProcess.h"

// Every case changes the process's dispositions, so it runs in a child of its own.

namespace {

constexpr int kSignalLimit = 65;
// What the previous handlers leave in errno; the interrupted code must not see it.
constexpr int kHandlerErrno = EIO;
constexpr int kCallerErrno = ENOTDIR;
// The host's Terminate ends the process with this code.
constexpr int kTerminateExitCode = 1;
constexpr auto kSignalWaitLimit = std::chrono::seconds(5);
constexpr int kStormSignalsPerSender = 3000;
constexpr int kStormReceivers = 2;
constexpr int kStormTakesBetweenChecks = 4096;
constexpr auto kStormLimit = std::chrono::seconds(20);
constexpr auto kStormQuiet = std::chrono::milliseconds(50);

std::atomic<int> s_nPlainCalls[kSignalLimit];
std::atomic<int> s_nInfoCalls[kSignalLimit];
std::atomic<int> s_nLastInfoCode{0};
std::atomic<bool> s_bLastContextSeen{false};

void RecordingPlainHandler(int sig)
{
    s_nPlainCalls[sig]++;
    errno = kHandlerErrno;
}

void RecordingInfoHandler(int sig, siginfo_t* info, void* context)
{
    s_nLastInfoCode = info->si_code;
    s_bLastContextSeen = context != nullptr;
    s_nInfoCalls[sig]++;
    errno = kHandlerErrno;
}

// A host fault handler that mends the fault, so the faulting read succeeds when retried.
void MendingFaultHandler(int sig, siginfo_t* info, void* context)
{
    const auto page = reinterpret_cast<uintptr_t>(info->si_addr) &
                      ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
    mprotect(reinterpret_cast<void*>(page), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)),
             PROT_READ);
    RecordingInfoHandler(sig, info, context);
}

void SetAction(int sig, const struct sigaction& action)
{
    ASSERT_EQ(sigaction(sig, &action, nullptr), 0) << "signal " << sig;
}

void InstallPlain(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    SetAction(sig, action);
}

void InstallInfo(int sig, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    SetAction(sig, action);
}

// The child starts from default dispositions and no blocked signal, whatever the runner left.
void StartFromDefaults()
{
    for (int sig = 1; sig < kSignalLimit; ++sig) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(sig, &action, nullptr);  // SIGKILL, SIGSTOP and libc's own refuse
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Defaults, then a recording host handler for `sig` when asked, then the filter.
void FilterOverHostHandler(int sig, bool hostHandler)
{
    StartFromDefaults();
    if (hostHandler) {
        InstallPlain(sig, &RecordingPlainHandler);
    }
    FilterSigHandler();
}

struct sigaction ActionOf(int sig)
{
    struct sigaction action {};
    EXPECT_EQ(sigaction(sig, nullptr, &action), 0) << "signal " << sig;
    return action;
}

bool IsHooked(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &HookHandler;
}

using SendMethod = int (*)(pid_t target, int sig);

int SendWithKill(pid_t target, int sig)
{
    return kill(target, sig);
}

int SendWithSigqueue(pid_t target, int sig)
{
    return sigqueue(target, sig, sigval{});
}

int SendWithTgkill(pid_t target, int sig)
{
    return static_cast<int>(syscall(SYS_tgkill, target, target, sig));
}

// Sends `sig` to this (single-threaded) process from a process of its own and returns the
// sender's id once the signal has been dealt with: it is delivered before the wait returns.
pid_t SendFromAnotherProcess(int sig, SendMethod send = &SendWithKill)
{
    const pid_t target = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        _exit(send(target, sig) == 0 ? 0 : 1);
    }
    EXPECT_EQ(sgtest::WaitForChildEnd(sender), 0) << "sending signal " << sig;
    return sender;
}

siginfo_t SiginfoOf(const UserModeSignalInfo& capture)
{
    siginfo_t info;
    std::memcpy(&info, capture.info, sizeof(info));
    return info;
}

// The slot holds exactly this signal from this sender, once.
void ExpectTakenOnce(int sig, pid_t sender, int code, time_t notBefore)
{
    UserModeSignalInfo capture{};
    ASSERT_TRUE(FatchKillSignalFromUserMode(capture));
    const siginfo_t info = SiginfoOf(capture);
    EXPECT_EQ(CapturedSignalNumber(capture), sig);
    EXPECT_EQ(CapturedSenderPid(capture), sender);
    EXPECT_EQ(info.si_code, code);
    EXPECT_EQ(info.si_uid, getuid());
    EXPECT_GE(capture.time, static_cast<uint64_t>(notBefore));
    EXPECT_LE(capture.time, static_cast<uint64_t>(time(nullptr)));
    EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
}

// Spins a bounded time for a handler that a timer calls. No system call in the spin, so errno
// afterwards is what the signal left of it.
bool SpinUntilCalled(const std::atomic<int>& calls)
{
    const auto deadline = std::chrono::steady_clock::now() + kSignalWaitLimit;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    return calls != 0;
}

TEST(KillSignalCapture, EachSignalIsHookedIgnoredOrLeftAloneAsTabled)
{
    enum Disposition { HOOKED, LEFT_ALONE, IGNORED, LIBC_RESERVED };
    struct SignalRange {
        int first;
        int last;
        Disposition disposition;
    };
    // glibc keeps 32 and 33 for its threads and refuses every action on them.
    const SignalRange ranges[] = {
        {1, 8, HOOKED},   {9, 9, LEFT_ALONE},   {10, 14, HOOKED},  {15, 15, LEFT_ALONE},
        {16, 16, HOOKED}, {17, 19, LEFT_ALONE}, {20, 22, IGNORED}, {23, 23, LEFT_ALONE},
        {24, 27, HOOKED}, {28, 28, LEFT_ALONE}, {29, 31, HOOKED},  {32, 33, LIBC_RESERVED},
        {34, 64, HOOKED},
    };
    sgtest::ExpectPassesInChild([&ranges] {
        StartFromDefaults();
        FilterSigHandler();
        for (const SignalRange& range : ranges) {
            for (int sig = range.first; sig <= range.last; ++sig) {
                SCOPED_TRACE(testing::Message() << "signal " << sig);
                struct sigaction action {};
                const bool known = sigaction(sig, nullptr, &action) == 0;
                EXPECT_EQ(known, range.disposition != LIBC_RESERVED);
                EXPECT_EQ(known && IsHooked(action), range.disposition == HOOKED);
                EXPECT_EQ(known && action.sa_handler == SIG_IGN, range.disposition == IGNORED);
                EXPECT_EQ(known && action.sa_handler == SIG_DFL, range.disposition == LEFT_ALONE);
                if (range.disposition != HOOKED) {
                    continue;
                }
                // While the hook runs, no other hooked signal interrupts it.
                for (const SignalRange& blocked : ranges) {
                    for (int other = blocked.first; other <= blocked.last; ++other) {
                        EXPECT_EQ(sigismember(&action.sa_mask, other) == 1,
                                  blocked.disposition == HOOKED)
                            << "blocked signal " << other;
                    }
                }
            }
        }
    });
}

TEST(KillSignalCapture, SignalsIgnoredBeforeStayIgnoredAndAreNeverCaptured)
{
    sgtest::ExpectPassesInChild([] {
        StartFromDefaults();
        for (const int sig : {SIGHUP, SIGPIPE, SIGUSR2}) {
            InstallPlain(sig, SIG_IGN);
        }
        FilterSigHandler();
        for (const int sig : {SIGHUP, SIGPIPE, SIGUSR2}) {
            SCOPED_TRACE(testing::Message() << "signal " << sig);
            EXPECT_EQ(ActionOf(sig).sa_handler, SIG_IGN);
            SendFromAnotherProcess(sig);
            UserModeSignalInfo capture{};
            EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
        }
    });
}

TEST(KillSignalCapture, SignalFromAnotherProcessIsSwallowedAndTakenOnce)
{
    struct SentCase {
        const char* name;
        int sig;
        SendMethod send;
        int code;
        // A host handler must not see a captured signal, nor the default action take place.
        bool hostHandler;
    };
    const SentCase cases[] = {
        {"SIGINT with kill", SIGINT, &SendWithKill, SI_USER, false},
        {"SIGHUP with kill", SIGHUP, &SendWithKill, SI_USER, false},
        {"SIGQUIT with kill", SIGQUIT, &SendWithKill, SI_USER, false},
        {"SIGUSR1 with kill", SIGUSR1, &SendWithKill, SI_USER, true},
        {"SIGSEGV with kill", SIGSEGV, &SendWithKill, SI_USER, true},
        {"SIGALRM with kill", SIGALRM, &SendWithKill, SI_USER, false},
        {"signal 64 with kill", 64, &SendWithKill, SI_USER, false},
        {"SIGINT with sigqueue", SIGINT, &SendWithSigqueue, SI_QUEUE, false},
        {"SIGUSR1 with sigqueue", SIGUSR1, &SendWithSigqueue, SI_QUEUE, true},
        {"SIGQUIT with tgkill", SIGQUIT, &SendWithTgkill, SI_TKILL, false},
        {"signal 40 with tgkill", 40, &SendWithTgkill, SI_TKILL, true},
    };
    for (const SentCase& sent : cases) {
        SCOPED_TRACE(sent.name);
        sgtest::ExpectPassesInChild([&sent] {
            FilterOverHostHandler(sent.sig, sent.hostHandler);
            const time_t before = time(nullptr);
            const pid_t sender = SendFromAnotherProcess(sent.sig, sent.send);
            ExpectTakenOnce(sent.sig, sender, sent.code, before);
            EXPECT_EQ(s_nPlainCalls[sent.sig], 0);
        });
    }
}

TEST(KillSignalCapture, LaterSignalReplacesOneNotYetTaken)
{
    sgtest::ExpectPassesInChild([] {
        StartFromDefaults();
        FilterSigHandler();
        UserModeSignalInfo capture{};
        EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
        const time_t before = time(nullptr);
        SendFromAnotherProcess(SIGUSR1);
        const pid_t last = SendFromAnotherProcess(SIGUSR2);
        ExpectTakenOnce(SIGUSR2, last, SI_USER, before);
    });
}

void KillSelf(int sig)
{
    kill(getpid(), sig);
}

// The kernel answers a write to a pipe without reader with SIGPIPE in the writer's own name.
void WriteToBrokenPipe(int sig)
{
    ASSERT_EQ(sig, SIGPIPE);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    errno = 0;
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

TEST(KillSignalCapture, KillTheProcessSendsItselfIsSwallowedWithoutCapture)
{
    struct SelfCase {
        const char* name;
        int sig;
        void (*send)(int sig);
        bool hostHandler;
    };
    // Left to their default action, each of these would end the process.
    const SelfCase cases[] = {
        {"kill of SIGINT", SIGINT, &KillSelf, false},
        {"kill of SIGUSR1 with a host handler", SIGUSR1, &KillSelf, true},
        {"kernel SIGPIPE", SIGPIPE, &WriteToBrokenPipe, false},
        {"kernel SIGPIPE with a host handler", SIGPIPE, &WriteToBrokenPipe, true},
    };
    for (const SelfCase& self : cases) {
        SCOPED_TRACE(self.name);
        sgtest::ExpectPassesInChild([&self] {
            FilterOverHostHandler(self.sig, self.hostHandler);
            const time_t before = time(nullptr);
            const pid_t attacker = SendFromAnotherProcess(SIGHUP);
            self.send(self.sig);
            EXPECT_EQ(s_nPlainCalls[self.sig], 0);
            // The attack still waiting is neither replaced nor joined by a report of our own.
            ExpectTakenOnce(SIGHUP, attacker, SI_USER, before);
        });
    }
}

void RaiseInProcess(int sig)
{
    raise(sig);
}

void FaultOnProtectedPage(int sig)
{
    ASSERT_EQ(sig, SIGSEGV);
    const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(*static_cast<volatile char*>(page), 0);
    munmap(page, pageSize);
}

void ExpireTimer(int sig)
{
    ASSERT_EQ(sig, SIGALRM);
    itimerval once{};
    once.it_value.tv_usec = 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
    EXPECT_TRUE(SpinUntilCalled(s_nPlainCalls[sig]));
}

TEST(KillSignalCapture, SignalRaisedOtherwiseReachesThePreviousHandlerWithErrnoKept)
{
    struct RaisedCase {
        const char* name;
        int sig;
        void (*raiseSignal)(int sig);
        void (*plain)(int);
        void (*withInfo)(int, siginfo_t*, void*);
        int code;  // as the information handler sees it
    };
    const RaisedCase cases[] = {
        {"raise to a plain handler", SIGUSR1, &RaiseInProcess, &RecordingPlainHandler, nullptr, 0},
        {"raise to an information handler", SIGUSR2, &RaiseInProcess, nullptr,
         &RecordingInfoHandler, SI_TKILL},
        {"real fault", SIGSEGV, &FaultOnProtectedPage, nullptr, &MendingFaultHandler, SEGV_ACCERR},
        {"timer", SIGALRM, &ExpireTimer, &RecordingPlainHandler, nullptr, 0},
    };
    for (const RaisedCase& raised : cases) {
        SCOPED_TRACE(raised.name);
        sgtest::ExpectPassesInChild([&raised] {
            StartFromDefaults();
            if (raised.plain != nullptr) {
                InstallPlain(raised.sig, raised.plain);
            } else {
                InstallInfo(raised.sig, raised.withInfo);
            }
            FilterSigHandler();
            ASSERT_TRUE(IsHooked(ActionOf(raised.sig)));
            errno = kCallerErrno;
            raised.raiseSignal(raised.sig);
            EXPECT_EQ(errno, kCallerErrno);
            if (raised.plain != nullptr) {
                EXPECT_EQ(s_nPlainCalls[raised.sig], 1);
            } else {
                EXPECT_EQ(s_nInfoCalls[raised.sig], 1);
                EXPECT_EQ(s_nLastInfoCode, raised.code);
                EXPECT_TRUE(s_bLastContextSeen);
            }
            UserModeSignalInfo capture{};
            EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
        });
    }
}

// A timer of the process's own on a hooked signal, as the kernel delivers it: SI_TIMER with the
// timer's id.
void ExpireOwnPosixTimer(int sig)
{
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = sig;
    timer_t timer{};
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    itimerspec once{};
    once.it_value.tv_nsec = 1000000;
    ASSERT_EQ(timer_settime(timer, 0, &once, nullptr), 0);
    EXPECT_TRUE(SpinUntilCalled(s_nInfoCalls[sig]));
    timer_delete(timer);
}

TEST(KillSignalCapture, ExpiryOfTheProcessesOwnPosixTimerReachesThePreviousHandler)
{
    for (const int sig : {SIGALRM, SIGUSR1, SIGRTMIN + 3}) {
        SCOPED_TRACE(testing::Message() << "signal " << sig);
        sgtest::ExpectPassesInChild([sig] {
            StartFromDefaults();
            InstallInfo(sig, &RecordingInfoHandler);
            FilterSigHandler();
            ExpireOwnPosixTimer(sig);
            EXPECT_EQ(s_nInfoCalls[sig], 1);
            EXPECT_EQ(s_nLastInfoCode, SI_TIMER);
            UserModeSignalInfo capture{};
            EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
        });
    }
}

// What rt_sigqueueinfo lets a process of the same user (or root) put into a signal for another.
struct ForgedSignal {
    const char* name;
    int sig;
    int code;
    // The sender the information names (for SI_TIMER the same field holds the timer's id).
    pid_t claimedSender;
    bool hostHandler;
};

int ForgeFromAnotherProcess(pid_t target, const ForgedSignal& forged)
{
    siginfo_t info{};
    info.si_signo = forged.sig;
    info.si_code = forged.code;
    info.si_pid = forged.claimedSender;
    info.si_uid = getuid();
    return static_cast<int>(syscall(SYS_rt_sigqueueinfo, target, forged.sig, &info));
}

void SendForged(const ForgedSignal& forged)
{
    const pid_t target = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        _exit(ForgeFromAnotherProcess(target, forged) == 0 ? 0 : 1);
    }
    EXPECT_EQ(sgtest::WaitForChildEnd(sender), 0) << "forging " << forged.name;
}

constexpr int kArbitraryNegativeCode = -42;
// No POSIX timer of the process has these ids.
constexpr pid_t kStrangersTimer = 4711;
constexpr pid_t kNegativeTimer = -1;
constexpr pid_t kSomeProcess = 1;
// Stands for the id of the process the signal is forged for, known only once it runs.
constexpr pid_t kTheTargetItself = 0;

// Every code a sender may choose is captured and taken once, and reported with the sender it
// claims, even when it claims to be the process itself; the host never sees it.
TEST(KillSignalCapture, SignalWithACodeTheSenderChoseIsCapturedWhateverItClaims)
{
    const ForgedSignal cases[] = {
        {"SIGINT as a timer's expiry", SIGINT, SI_TIMER, kStrangersTimer, false},
        {"SIGINT as the expiry of a timer with a negative id", SIGINT, SI_TIMER, kNegativeTimer,
         true},
        {"SIGUSR1 as asynchronous I/O", SIGUSR1, SI_ASYNCIO, kSomeProcess, false},
        {"SIGUSR1 queued, naming the process itself", SIGUSR1, SI_QUEUE, kTheTargetItself, true},
        {"SIGHUP as a message queue's", SIGHUP, SI_MESGQ, kSomeProcess, true},
        {"SIGQUIT as a queued SIGIO", SIGQUIT, SI_SIGIO, kSomeProcess, false},
        {"SIGUSR2 as an exec's thread end", SIGUSR2, SI_DETHREAD, kSomeProcess, true},
        {"signal 40 as asynchronous name lookup", 40, SI_ASYNCNL, kSomeProcess, true},
        {"SIGALRM with a code of no name", SIGALRM, kArbitraryNegativeCode, kSomeProcess, false},
    };
    for (const ForgedSignal& forged : cases) {
        SCOPED_TRACE(forged.name);
        sgtest::ExpectPassesInChild([&forged] {
            ForgedSignal sent = forged;
            if (sent.claimedSender == kTheTargetItself) {
                sent.claimedSender = getpid();
            }
            FilterOverHostHandler(sent.sig, sent.hostHandler);
            const time_t before = time(nullptr);
            SendForged(sent);
            ExpectTakenOnce(sent.sig, sent.claimedSender, sent.code, before);
            EXPECT_EQ(s_nPlainCalls[sent.sig], 0);
        });
    }
}

// The process's own sigqueue cannot be told from one forged in its name, so it is captured too.
TEST(KillSignalCapture, SigqueueOfTheProcessesOwnIsCapturedLikeAForgedOne)
{
    sgtest::ExpectPassesInChild([] {
        FilterOverHostHandler(SIGINT, true);
        const time_t before = time(nullptr);
        ASSERT_EQ(sigqueue(getpid(), SIGINT, sigval{}), 0);
        ExpectTakenOnce(SIGINT, getpid(), SI_QUEUE, before);
        EXPECT_EQ(s_nPlainCalls[SIGINT], 0);
    });
}

// Why the sender of a kill or a tgkill can be believed: the kernel refuses those codes to a
// process that forges them for another.
TEST(KillSignalCapture, KillAndTgkillCodesCannotBeForgedForAnotherProcess)
{
    const int codes[] = {SI_USER, SI_TKILL, SI_KERNEL, SEGV_MAPERR};
    for (const int code : codes) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        sgtest::ExpectPassesInChild([code] {
            FilterOverHostHandler(SIGUSR1, true);
            const pid_t target = getpid();
            const pid_t sender = fork();
            if (sender == 0) {
                const ForgedSignal forged{"forged", SIGUSR1, code, kSomeProcess, false};
                _exit(ForgeFromAnotherProcess(target, forged) == -1 && errno == EPERM ? 0 : 1);
            }
            EXPECT_EQ(sgtest::WaitForChildEnd(sender), 0) << "the kernel let the code through";
            UserModeSignalInfo capture{};
            EXPECT_FALSE(FatchKillSignalFromUserMode(capture));
            EXPECT_EQ(s_nPlainCalls[SIGUSR1], 0);
        });
    }
}

TEST(KillSignalCapture, RaisedSignalWithoutPreviousHandlerEndsTheProcessThroughTerminate)
{
    // The default action would end it by the signal itself.
    const int end = sgtest::RunInChild([] {
        StartFromDefaults();
        FilterSigHandler();
        raise(SIGUSR1);
        ADD_FAILURE() << "the process outlived a raised SIGUSR1";
    });
    EXPECT_EQ(end, kTerminateExitCode);
}

TEST(KillSignalCapture, SecondInstallKeepsTheFirstPreviousHandlers)
{
    sgtest::ExpectPassesInChild([] {
        StartFromDefaults();
        InstallPlain(SIGUSR1, &RecordingPlainHandler);
        InstallInfo(SIGUSR2, &RecordingInfoHandler);
        FilterSigHandler();
        FilterSigHandler();
        raise(SIGUSR1);
        raise(SIGUSR2);
        EXPECT_EQ(s_nPlainCalls[SIGUSR1], 1);
        EXPECT_EQ(s_nInfoCalls[SIGUSR2], 1);
        const time_t before = time(nullptr);
        const pid_t sender = SendFromAnotherProcess(SIGUSR2);
        ExpectTakenOnce(SIGUSR2, sender, SI_USER, before);
    });
}

struct StormSender {
    int sig;
    pid_t pid;
};

// Whole: number, sender and code of one sender's signal, captured during the storm.
bool IsWholeCapture(const UserModeSignalInfo& capture, const std::vector<StormSender>& senders,
                    time_t notBefore)
{
    const siginfo_t info = SiginfoOf(capture);
    bool fromOneSender = false;
    for (const StormSender& sender : senders) {
        fromOneSender = fromOneSender || (CapturedSignalNumber(capture) == sender.sig &&
                                          CapturedSenderPid(capture) == sender.pid);
    }
    return fromOneSender && info.si_code == SI_USER && info.si_uid == getuid() &&
           capture.time >= static_cast<uint64_t>(notBefore) &&
           capture.time <= static_cast<uint64_t>(time(nullptr));
}

// A sender waits for the start (its end of the pipe reads end-of-file), then fires.
pid_t StartStormSender(int sig, const int start[2])
{
    const pid_t target = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(start[1]);
        char ignored = 0;
        if (read(start[0], &ignored, 1) != 0) {
            _exit(1);
        }
        for (int i = 0; i < kStormSignalsPerSender; ++i) {
            kill(target, sig);
        }
        _exit(0);
    }
    return pid;
}

void BlockInThisThread(const std::vector<StormSender>& senders)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const StormSender& sender : senders) {
        sigaddset(&blocked, sender.sig);
    }
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
}

TEST(KillSignalCaptureThreads, StormFromSeveralSendersIsOnlyEverTakenWhole)
{
    sgtest::ExpectPassesInChild([] {
        StartFromDefaults();
        FilterSigHandler();
        int start[2];
        ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
        std::vector<StormSender> senders;
        for (const int sig : {SIGUSR1, SIGUSR2, SIGRTMIN + 2, SIGRTMIN + 6}) {
            senders.push_back({sig, StartStormSender(sig, start)});
        }
        close(start[0]);

        // Receivers run the handler on threads of their own, so stores meet the taking
        // thread's copies and each other.
        std::atomic<bool> stop{false};
        std::vector<std::thread> receivers;
        for (int i = 0; i < kStormReceivers; ++i) {
            receivers.emplace_back([&stop] {
                while (!stop) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
        BlockInThisThread(senders);

        const time_t before = time(nullptr);
        close(start[1]);
        std::size_t taken = 0;
        std::size_t torn = 0;
        std::size_t running = senders.size();
        const auto deadline = std::chrono::steady_clock::now() + kStormLimit;
        auto lastCapture = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline &&
               (running > 0 || std::chrono::steady_clock::now() - lastCapture < kStormQuiet)) {
            // Takes in a tight run, so that copies keep meeting stores under way.
            for (int i = 0; i < kStormTakesBetweenChecks; ++i) {
                UserModeSignalInfo capture{};
                if (FatchKillSignalFromUserMode(capture)) {
                    ++taken;
                    torn += IsWholeCapture(capture, senders, before) ? 0u : 1u;
                    lastCapture = std::chrono::steady_clock::now();
                }
            }
            int status = 0;
            running -= waitpid(-1, &status, WNOHANG) > 0 ? 1u : 0u;
        }
        stop = true;
        for (std::thread& receiver : receivers) {
            receiver.join();
        }
        EXPECT_EQ(running, 0u) << "senders still running at the limit";
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(torn, 0u) << "of " << taken << " captures";
    });
}

}  // namespace
