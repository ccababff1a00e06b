// Measures the real eBPF loader through the module's back-end: the time from kill() to the
// record in the module's queue, the module's own share of it (its event callback, for a sender
// seen again and for a new one) and the link reads it makes in a storm from one sender, the
// cost the attached program adds to a signal sent to a process it does not protect (thread CPU
// of kill(), before the program is attached, while it protects, after it is gone), the
// loader's CPU while nothing happens, and how long an uninstall takes. The signals to the
// protected tree come from a process outside the agent's tree, which takes the time right
// before each call, on the same monotonic clock. Needs root.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BenchOptions.h"
#include "BpfLoaderEnv.h"
#include "HeldLog.h"
#include "HelperProcesses.h"
#include "ReadlinkCounter.h"
#include "ebpf/ExePathCache.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 2000;
constexpr int kCallbackCalls = 20000;
constexpr std::chrono::microseconds kKillPause(200);
constexpr std::chrono::seconds kIdleTime(3);
constexpr std::chrono::seconds kRecordWait(1);
constexpr double kPercent = 100.0;
constexpr int kSignalRounds = 9;
constexpr int kSignalsPerRound = 20000;
constexpr double kMicrosPerSecond = 1e6;
constexpr double kCallbackGoalUs = 20.0;
constexpr double kSignalCostGoalUs = 1.0;
// The two link reads of one sender: the new sender's, and one refresh per lifetime after.
constexpr uint64_t kReadsPerSender = 2;

constexpr int kCleanAttempts = 120;
constexpr std::chrono::milliseconds kCleanRetryPause(500);
// The program every run of ours attaches to signal generation.
constexpr char kSignalProgram[] = "qv_signal";

using sgbench::Format;

constexpr char kMeasures[] =
    "Measures the real eBPF loader through the module's back-end: kill() to the record in the\n"
    "module's queue, the module's share of it, its link reads in a storm from one sender, the\n"
    "cost the program adds to signals it does not protect, the loader's idle CPU and the\n"
    "uninstall. Needs root and a kernel with BTF; skipped otherwise.";

struct Spread {
    double median;
    double p90;
    double p99;
};

Spread SpreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&values](double share) {
        return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
    };
    return {at(0.5), at(0.9), at(0.99)};
}

double Microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

std::string SpreadLine(const char* what, const Spread& spread)
{
    return Format("%-44s median %8.2f us   p90 %8.2f us   p99 %8.2f us", what, spread.median,
                  spread.p90, spread.p99);
}

// kill() to the record the module's queue hands out, polled without pause; the time of the
// call arrives after the record.
std::vector<double> MeasureKillToRecord(CSecGuardEbpfMgr& mgr, sgtest::OutsideProcess& sender,
                                        pid_t target)
{
    std::vector<double> latencies;
    kernel_event_ex event;
    unsigned int errorCode = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        if (!sender.StartTimedKill(target, SIGUSR1)) {
            return latencies;
        }
        const Clock::time_point asked = Clock::now();
        bool arrived = false;
        while (!(arrived = mgr.GetEvent(&event, errorCode)) && Clock::now() - asked < kRecordWait) {
        }
        const Clock::time_point received = Clock::now();
        const long long sentAt = sender.TimedKillSentAt();
        if (!arrived || sentAt < 0) {
            return latencies;
        }
        latencies.push_back(
            Microseconds(received.time_since_epoch() - std::chrono::nanoseconds(sentAt)));
        std::this_thread::sleep_for(kKillPause);
    }
    return latencies;
}

// The module's callback with a record of this process, then the queue emptied again. A new
// sender each time gives every call a second identifier of its own.
std::vector<double> MeasureCallback(CSecGuardEbpfMgr& mgr, bool newSenderEachTime)
{
    ebpf_loader_event record;
    std::memset(&record, 0, sizeof(record));
    record.kind = LOADER_EVENT_SIGNAL;
    record.signal = SIGUSR1;
    record.src_pid = static_cast<uint32_t>(getpid());
    record.src_aux_id = static_cast<uint32_t>(sgtest::ProcessStartTicks(getpid()));
    record.parent_pid = static_cast<uint32_t>(getppid());
    record.parent_aux_id = static_cast<uint32_t>(sgtest::ProcessStartTicks(getppid()));
    std::vector<double> durations;
    kernel_event_ex event;
    unsigned int errorCode = 0;
    for (int call = 0; call < kCallbackCalls; ++call) {
        if (newSenderEachTime) {
            ++record.src_aux_id;
            ++record.parent_aux_id;
        }
        const Clock::time_point start = Clock::now();
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        durations.push_back(Microseconds(Clock::now() - start));
        mgr.GetEvent(&event, errorCode);
    }
    return durations;
}

// Thread CPU of one call, the median of the rounds.
double MicrosecondsPerCall(const std::function<void()>& call)
{
    std::vector<double> rounds;
    for (int round = 0; round < kSignalRounds; ++round) {
        const double start = sgbench::ThreadCpuSeconds();
        for (int repeat = 0; repeat < kSignalsPerRound; ++repeat) {
            call();
        }
        rounds.push_back((sgbench::ThreadCpuSeconds() - start) * kMicrosPerSecond /
                         kSignalsPerRound);
    }
    return sgbench::Median(rounds);
}

// A process the program does not protect, ignoring the signal it is sent: every kill() takes
// the kernel's whole path to it (permission check, signal generation and its tracepoint).
class NonMember {
public:
    NonMember()
    {
        // Inherited by the child before it could be signalled.
        const sighandler_t previous = ::signal(SIGUSR2, SIG_IGN);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                pause();
            }
        }
        ::signal(SIGUSR2, previous);
    }
    ~NonMember()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    NonMember(const NonMember&) = delete;
    NonMember& operator=(const NonMember&) = delete;

    bool Started() const { return m_pid > 0; }

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void AddCallbackGoal(sgbench::CGoalTable& goals, sgbench::CDetails& details, CSecGuardEbpfMgr& mgr)
{
    const uint64_t readsBefore = sgbench::ReadlinkCalls();
    const Spread newSender = SpreadOf(MeasureCallback(mgr, true));
    const double readsPerNewSender =
        static_cast<double>(sgbench::ReadlinkCalls() - readsBefore) / kCallbackCalls;
    const Spread seenAgain = SpreadOf(MeasureCallback(mgr, false));
    details.Add(SpreadLine("module's share, sender seen again", seenAgain));
    details.Add(SpreadLine("module's share, a new sender each event", newSender));
    goals.Add({"module's share of kill -> queue (event callback)",
               Format("seen again: median %.2f us, p99 %.2f us", seenAgain.median, seenAgain.p99),
               Format("new sender (%.1f link reads): median %.2f us", readsPerNewSender,
                      newSender.median),
               Format("median under %.0f us", kCallbackGoalUs),
               seenAgain.median < kCallbackGoalUs && newSender.median < kCallbackGoalUs});
}

void AddStormGoal(sgbench::CGoalTable& goals, std::size_t records, uint64_t reads, double seconds)
{
    const double lifetimes =
        seconds * 1000.0 / static_cast<double>(CExePathCache::kLifetimeMilliseconds);
    const auto allowed =
        static_cast<uint64_t>(static_cast<double>(kReadsPerSender) * (1.0 + lifetimes));
    goals.Add({"storm from one sender through the kernel, link reads",
               Format("%llu in %zu records over %.2f s (%.4f per record)",
                      static_cast<unsigned long long>(reads), records, seconds,
                      static_cast<double>(reads) / static_cast<double>(records)),
               "2 per record without the cache", "none per record: the sender's two per second",
               reads <= allowed});
}

// What a signal to a process the program does not protect costs, and, for comparison, a
// system call that has nothing to do with signals.
struct CallCosts {
    double signal;
    double otherCall;
    // No program of that name but ours (when expected) was loaded from start to end.
    bool clean;
};

// Measured while the kernel holds exactly the programs expected: the tests of a parallel run on
// the same machine attach programs of their own, which every system call would meet too.
CallCosts MeasureCallCosts(const NonMember& outsider, std::size_t expectedPrograms)
{
    const pid_t target = outsider.Pid();
    CallCosts costs{};
    for (int attempt = 0; attempt < kCleanAttempts && !costs.clean; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kCleanRetryPause);
        }
        const bool cleanBefore = sgtest::CountProgramsNamed(kSignalProgram) == expectedPrograms;
        costs.signal = MicrosecondsPerCall([target] { ::kill(target, SIGUSR2); });
        costs.otherCall = MicrosecondsPerCall([] { ::syscall(SYS_getppid); });
        costs.clean = cleanBefore && sgtest::CountProgramsNamed(kSignalProgram) == expectedPrograms;
    }
    return costs;
}

void AddSignalCostGoal(sgbench::CGoalTable& goals, sgbench::CDetails& details,
                       const CallCosts& before, const CallCosts& attached, const CallCosts& after)
{
    const bool clean = before.clean && attached.clean && after.clean;
    if (!clean) {
        details.Add(
            "note: programs of a parallel run stayed loaded through every attempt; the "
            "signal figures are disturbed");
    }
    const double signalAdded = attached.signal - (before.signal + after.signal) / 2.0;
    const double otherAdded = attached.otherCall - (before.otherCall + after.otherCall) / 2.0;
    details.Add(Format("%-44s %+.3f us per call (%.3f us attached; %.3f before, %.3f after)",
                       "getppid(), cost the program adds", otherAdded, attached.otherCall,
                       before.otherCall, after.otherCall));
    goals.Add({"kill() to a process not protected, cost the program adds",
               Format("%+.3f us per signal (%.3f us attached)", signalAdded, attached.signal),
               Format("not attached: %.3f us before, %.3f us after", before.signal, after.signal),
               Format("under %.0f us", kSignalCostGoalUs),
               clean && signalAdded < kSignalCostGoalUs});
}

int RunBench(sgbench::CGoalTable& goals, sgbench::CDetails& details)
{
    const NonMember outsider;
    if (!outsider.Started()) {
        std::printf("ebpf loader bench: no process to signal\n");
        return 1;
    }
    const CallCosts detachedBefore = MeasureCallCosts(outsider, 0);

    sgtest::LoaderSandbox sandbox;
    // Before the run, so that it is no descendant of the agent.
    sgtest::OutsideProcess sender(sgtest::LoaderSandbox::Helper());
    sgtest::ScopedEbpfMgr mgr;
    if (!mgr->Init() || !mgr->InstallSecGuard(sandbox.ObjectPath())) {
        std::printf("ebpf loader bench: the program did not start\n");
        return 1;
    }
    sgtest::ProtectedTree tree(sandbox.TreeExecutable());
    if (!tree.Started() || !mgr->SafeProcAdd(sandbox.SafeDir()) || !mgr->SetStatus(true)) {
        std::printf("ebpf loader bench: the tree is not protected\n");
        return 1;
    }
    secguard_ebpf_status status{};
    sgtest::ReadLoaderStatus(sandbox.LibraryPath(), status);
    details.Add(Format("kernel mode %s; signal calls %s",
                       status.refusing != 0 ? "report and refuse (BPF LSM)" : "detection only",
                       status.notes_calls != 0
                           ? "noted on the way into and out of every system call"
                           : "read from the running call where the signal is made"));
    const CallCosts attached = MeasureCallCosts(outsider, 1);

    const uint64_t readsBefore = sgbench::ReadlinkCalls();
    const Clock::time_point stormStart = Clock::now();
    const std::vector<double> latencies = MeasureKillToRecord(*mgr, sender, tree.Child());
    const double stormSeconds = Microseconds(Clock::now() - stormStart) / kMicrosPerSecond;
    const uint64_t stormReads = sgbench::ReadlinkCalls() - readsBefore;
    const bool recordsArrived = latencies.size() == static_cast<std::size_t>(kKills);
    if (recordsArrived) {
        details.Add(SpreadLine("kill -> record in the module's queue", SpreadOf(latencies)));
        AddStormGoal(goals, latencies.size(), stormReads, stormSeconds);
    } else {
        std::printf("ebpf loader bench: a record did not arrive\n");
    }
    AddCallbackGoal(goals, details, *mgr);

    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(kIdleTime);
    const double idleCpu = ProcessCpuSeconds() - cpuBefore;
    details.Add(Format("%-44s %.4f %% of one CPU", "idle CPU of the loader",
                       kPercent * idleCpu / static_cast<double>(kIdleTime.count())));

    std::string errorText;
    const Clock::time_point stopStart = Clock::now();
    const bool stopped = mgr->UninstallSecGuard(errorText);
    details.Add(Format("%-44s %.2f ms%s", "uninstall (stop, run returns, thread joined)",
                       Microseconds(Clock::now() - stopStart) / 1000.0,
                       stopped ? "" : " (failed)"));
    AddSignalCostGoal(goals, details, detachedBefore, attached, MeasureCallCosts(outsider, 0));
    return stopped && recordsArrived ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const sgbench::BenchOptions options = sgbench::ParseBenchOptions(argc, argv);
    if (options.action != sgbench::BenchOptions::MEASURE) {
        return sgbench::AnswerUsage(options, argv[0], kMeasures);
    }
    const std::string missing = sgtest::MissingLoaderPrerequisite();
    if (!missing.empty()) {
        std::printf("ebpf loader bench skipped: %s\n", missing.c_str());
        return 0;
    }
    std::printf("ebpf loader bench: measuring for some seconds; the table comes first\n");
    std::fflush(stdout);
    sgbench::CGoalTable goals;
    sgbench::CDetails details;
    sgbench::CHeldLog log;
    const int status = RunBench(goals, details);
    log.Release();
    goals.Print("ebpf loader, this machine, one run:");
    details.Print("the figures behind it:");
    if (options.showLog) {
        log.Print(stdout);
    } else if (status != 0) {
        std::printf("the module's log of the run tells why: run again with --log\n");
    }
    return status;
}
