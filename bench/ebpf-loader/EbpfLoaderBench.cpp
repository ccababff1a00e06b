// Measures the real eBPF loader through the module's back-end: the time from kill() to the
// record in the module's queue, the module's own share of it (its event callback), the
// loader's CPU while nothing happens, and how long an uninstall takes. The signals come from a
// process outside the agent's tree, which takes the time right before each call, on the same
// monotonic clock. Needs root.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BpfLoaderEnv.h"
#include "HelperProcesses.h"
#include "LogMessage.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 2000;
constexpr int kCallbackCalls = 20000;
constexpr std::chrono::microseconds kKillPause(200);
constexpr std::chrono::seconds kIdleTime(3);
constexpr std::chrono::seconds kRecordWait(1);
constexpr double kPercent = 100.0;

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

void PrintSpread(const char* what, const Spread& spread)
{
    std::printf("%-44s median %8.2f us   p90 %8.2f us   p99 %8.2f us\n", what, spread.median,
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

// The module's callback with a record of this process, then the queue emptied again.
std::vector<double> MeasureCallback(CSecGuardEbpfMgr& mgr)
{
    ebpf_loader_event record;
    std::memset(&record, 0, sizeof(record));
    record.kind = LOADER_EVENT_SIGNAL;
    record.signal = SIGUSR1;
    record.src_pid = static_cast<uint32_t>(getpid());
    record.parent_pid = static_cast<uint32_t>(getppid());
    std::vector<double> durations;
    kernel_event_ex event;
    unsigned int errorCode = 0;
    for (int call = 0; call < kCallbackCalls; ++call) {
        const Clock::time_point start = Clock::now();
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        durations.push_back(Microseconds(Clock::now() - start));
        mgr.GetEvent(&event, errorCode);
    }
    return durations;
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int RunBench()
{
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
    std::printf("ebpf loader bench: kernel mode %s\n",
                status.refusing != 0 ? "report and refuse (BPF LSM)" : "detection only");

    const std::vector<double> latencies = MeasureKillToRecord(*mgr, sender, tree.Child());
    if (latencies.size() != static_cast<std::size_t>(kKills)) {
        std::printf("ebpf loader bench: a record did not arrive\n");
        return 1;
    }
    PrintSpread("kill -> record in the module's queue", SpreadOf(latencies));
    PrintSpread("module's share (event callback)", SpreadOf(MeasureCallback(*mgr)));

    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(kIdleTime);
    const double idleCpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("%-44s %.4f %% of one CPU\n", "idle CPU of the loader",
                kPercent * idleCpu / static_cast<double>(kIdleTime.count()));

    std::string errorText;
    const Clock::time_point stopStart = Clock::now();
    const bool stopped = mgr->UninstallSecGuard(errorText);
    std::printf("%-44s %.2f ms%s\n", "uninstall (stop, run returns, thread joined)",
                Microseconds(Clock::now() - stopStart) / 1000.0, stopped ? "" : " (failed)");
    return stopped ? 0 : 1;
}

}  // namespace

int main()
{
    const std::string missing = sgtest::MissingLoaderPrerequisite();
    if (!missing.empty()) {
        std::printf("ebpf loader bench skipped: %s\n", missing.c_str());
        return 0;
    }
    zyn::CLogMessage::SetMaxLevel(zyn::ZYN_LOG_ERROR);
    return RunBench();
}
