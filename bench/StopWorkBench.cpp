// How long StopWork takes while the guard thread waits in each of its phases, beside the goal.
// The module runs in this process with the host's services, on a scratch agent tree and
// system root, with the emulated driver behind the kernel calls; its waits are real.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "Config.h"
#include "DriverContract.h"
#include "HeldLog.h"
#include "HostTestControl.h"
#include "Ipc.h"
#include "MsgTransmit.h"
#include "OstrumPathInfo.h"
#include "common/Fixture.h"
#include "common/StallingListener.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/KernelEvent.h"
#include "guard/SelfGuardMain.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "kernel/EmulatedDriverScope.h"
#include "module/ModuleSelfGuard.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 200.0;
constexpr int kRunsPerPhase = 5;
// Time for the guard thread to reach the phase's wait before the stop comes.
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr std::size_t kEventsForTheLoop = 64;
constexpr auto kReportPatience = std::chrono::seconds(5);
constexpr std::size_t kQueuedTasks = 9;

// The agent's tree, the system root and the host's services the module expects.
class BenchMachine {
public:
    BenchMachine()
    {
        zyn::COstrumPathInfo* paths = CSingleton<zyn::COstrumPathInfo>::NewInstance();
        paths->SetOstrumRootPath(AgentRoot());
        paths->SetOstrumClientPath(AgentRoot() + "/client");
        paths->SetGlobalCfgPath(m_scratch / "etc");
        sgtest::MakeDirs(AgentRoot() + "/client");
        sgtest::MakeDirs(m_scratch / "etc");
        zyn::test::SetApplicationFilePath(AgentRoot() + "/bin/Braxell");
        zyn::test::SetOSInfo("ubuntu", "22.04", true);
        CSingleton<CConfig>::NewInstance();
        CSingleton<CIpc>::NewInstance();
    }

    ~BenchMachine()
    {
        CSingleton<CIpc>::RemoveInstance();
        CSingleton<CConfig>::RemoveInstance();
        CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    }

    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    std::string AgentRoot() const { return m_scratch / "opt/ostrum"; }

    // A loaded driver without an owner file reads as the old program's, which refuses to go.
    void ListDriver(bool ownedBySelf) const
    {
        m_emu.ListDriver();
        const std::string owner = AgentRoot() + "/Quorvane/driver_owner.txt";
        if (ownedBySelf) {
            sgtest::WriteFile(owner, AgentRoot() + "/bin/Braxell");
        } else {
            std::filesystem::remove(owner);
        }
    }

    void UnlistDriver() const { std::filesystem::remove(m_emu.Root() / quorvane::kModulesPath); }

    const sgtest::StallingListener& Stalling() const { return m_stalling; }

    // The module's configuration names the stalling server; read by the next worker made.
    void DownloadFromStallingServer() const
    {
        sgtest::WriteFile(AgentRoot() + "/bin/conf/self_guard_config",
                          "driver_download_server=" + m_stalling.Origin() + "\n");
    }

    void PushEvents(std::size_t count)
    {
        kernel_event_ex event{};
        event.size = static_cast<uint16_t>(KERNEL_EVENT_SIZE);
        event.header_tag = KERNEL_EVENT_HEADER_TAG;
        event.type = EVENT_UNLINK;
        for (std::size_t i = 0; i < count; ++i) {
            static_cast<void>(m_emu->PushEvent(&event, sizeof(event)));
        }
    }

private:
    // The system root with the emulated driver behind the kernel calls.
    sgtest::ScopedEmulatedDriver m_emu;
    sgtest::TempDir m_scratch;
    sgtest::StallingListener m_stalling;
};

// Install tasks of the server; the next pass takes the first, which stalls in its digest fetch.
void QueueStalledInstalls(const sgtest::StallingListener& server)
{
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    for (std::size_t task = 0; task < kQueuedTasks; ++task) {
        worker->PushMessage(
            {true, "task-" + std::to_string(task), std::to_string(task), "install"});
    }
    if (!server.WaitForConnection()) {
        std::printf("the first install never reached the server\n");
    }
}

// Handed to the handler itself, so that the mode is in place before the thread starts.
void SetClientConf(const std::string& conf)
{
    CClientConfMsgForSelfGuardHandler().handler(R"({"client_conf": )" + conf + "}");
}

// The pass that was resting when protection came on ends within its two seconds; from then on
// every pass fetches an event and rests one second.
void WaitForFirstReport()
{
    const Clock::time_point deadline = Clock::now() + kReportPatience;
    while (GetMsgTransmitInstance()->SentMessages().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Phase {
    const char* name;
    // Run before every start, and once the thread runs.
    std::function<void(BenchMachine&)> prepare;
    std::function<void(BenchMachine&)> started;
};

void MeasurePhase(BenchMachine& machine, const Phase& phase)
{
    std::vector<double> latencies;
    for (int run = 0; run < kRunsPerPhase; ++run) {
        phase.prepare(machine);
        CModuleSelfGuard module;
        if (!module.StartWork()) {
            std::printf("%-36s start failed\n", phase.name);
            return;
        }
        std::this_thread::sleep_for(kSettle);
        phase.started(machine);
        std::this_thread::sleep_for(kSettle);
        const Clock::time_point begin = Clock::now();
        const bool stopped = module.StopWork();
        const std::chrono::duration<double, std::milli> took = Clock::now() - begin;
        if (!stopped) {
            std::printf("%-36s stop failed\n", phase.name);
            return;
        }
        latencies.push_back(took.count());
    }
    std::sort(latencies.begin(), latencies.end());
    const double worst = latencies.back();
    std::printf("%-36s %9.3f %9.3f %9.3f %9.1f   %s\n", phase.name, latencies.front(),
                latencies[latencies.size() / 2], worst, kGoalMs,
                worst <= kGoalMs ? "within" : "OVER");
    // Each row as it is measured: a phase takes seconds.
    std::fflush(stdout);
}

constexpr char kMeasures[] =
    "How long StopWork takes while the guard thread waits in each of its phases (the start-up\n"
    "waits, the loop's rests, a stalled download), over five runs each, beside the goal of\n"
    "200 ms; the module runs in this process on a scratch tree with the emulated driver.";

// The phases in order, each measured and printed as one row.
void MeasureAll()
{
    BenchMachine machine;
    const auto nothing = [](BenchMachine&) {};
    // In this order: the server's configuration arrives once per process.
    const Phase phases[] = {
        {"waiting for the configuration (1 s)", nothing, nothing},
        {"held off by the server (60 s)",
         [](BenchMachine&) { SetClientConf(R"({"self_guard_mode": "1"})"); }, nothing},
        {"retrying old driver removal (12 h)",
         [](BenchMachine& m) {
             SetClientConf(R"({"self_guard_mode": "0"})");
             m.ListDriver(false);
         },
         nothing},
        {"loop, protection off (2 s)", [](BenchMachine& m) { m.UnlistDriver(); }, nothing},
        {"loop after an event (1 s)", [](BenchMachine& m) { m.ListDriver(true); },
         [](BenchMachine& m) {
             GetMsgTransmitInstance()->ClearSentMessages();
             CSingleton<CConfig>::GetInstance()->SetSelfGuardDriverMode(true);
             SetSelfGuardState(SELF_GUARD_STATE_ON);
             m.PushEvents(kEventsForTheLoop);
             WaitForFirstReport();
         }},
        {"nine install tasks, download stalled",
         [](BenchMachine& m) {
             m.UnlistDriver();
             m.DownloadFromStallingServer();
             m.Stalling().DropConnections();
             SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
         },
         [](BenchMachine& m) { QueueStalledInstalls(m.Stalling()); }},
    };
    for (const Phase& phase : phases) {
        MeasurePhase(machine, phase);
    }
    CSingleton<CSelfGuardMain>::RemoveInstance();
    CSingleton<CSecGuardEbpfMgr>::RemoveInstance();
}

}  // namespace

int main(int argc, char** argv)
{
    const sgbench::BenchOptions options = sgbench::ParseBenchOptions(argc, argv);
    if (options.action != sgbench::BenchOptions::MEASURE) {
        return sgbench::AnswerUsage(options, argv[0], kMeasures);
    }
    std::printf("StopWork latency in ms over %d runs per phase\n", kRunsPerPhase);
    std::printf("%-36s %9s %9s %9s %9s\n", "phase", "min", "median", "max", "goal");
    std::fflush(stdout);
    sgbench::CHeldLog log;
    MeasureAll();
    log.Release();
    if (options.showLog) {
        log.Print(stdout);
    }
    return 0;
}
