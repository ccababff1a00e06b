/*
 * Sets up the simulated machine for one fuzz input and takes it down again. The constructor
 * combines the member sandboxes with process-wide state: log level, sleep record, configuration
 * instance, protection state and switch. It then empties the sent-message record, so that the
 * final check sees only what the input caused. The destructor flushes and checks messages first,
 * and only then gives up the worker and the configuration.
 */
#include "common/AgentScene.h"

#include <climits>
#include <cstdlib>

#include "Config.h"
#include "LogMessage.h"
#include "ModuleImage.h"
#include "MsgTransmit.h"
#include "common/FuzzCheck.h"
#include "events/DeferredErrorEvents.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "kernel/DriverSecGuard.h"
#include "state/Singleton.h"
#include "worker/SelfGuardWorker.h"

namespace sgfuzz {

namespace {

// Set (to anything) to see the module's log lines; a fuzzer otherwise spends its time writing.
constexpr char kLogVariable[] = "SELFGUARD_FUZZ_LOG";
constexpr int kNoLogLines = 1;
constexpr char kModeZeroBody[] = R"({"client_conf":{"self_guard_mode":"0"}})";

struct TableProcess {
    int pid;
    int ppid;
    const char* name;
    const char* path;
    const char* cmdLine;
};

// Parent links run 200 to 100 to 1 to 0, so a walk up from an entry comes to an end.
constexpr TableProcess kTable[] = {
    {kInitPid, 0, "systemd", "/usr/lib/systemd/systemd", "/sbin/init splash"},
    {kShellPid, kInitPid, "bash", "/usr/bin/bash", "-bash"},
    {kForeignPid, kShellPid, "tool.exe", "\\??\\C:\\Program Files\\tool.exe",
     "tool.exe \xff\xfe --\xc0\xaf"},
};

// One recorder for the fuzz thread's whole run: a recorder's log outlives it by one recorder,
// which libFuzzer would take for a leak to look for after every input.
void RecordSleeps()
{
    static zyn::test::CSleepRecorder s_sleeps;
    // The static recorder outlives each scene, so the previous input's sleeps are dropped here.
    s_sleeps.Clear();
}

void ApplyLogLevel()
{
    // Only an unset variable gives null; one set to an empty string turns the log on too.
    zyn::CLogMessage::SetMaxLevel(std::getenv(kLogVariable) != nullptr ? INT_MAX : kNoLogLines);
}

void FillProcessTable(sgtest::FakeProcessUtil& processes, const std::string& agentPath)
{
    for (const TableProcess& entry : kTable) {
        sgtest::FakeProcessUtil::Process process;
        process.ppid = entry.ppid;
        process.name = entry.name;
        process.path = entry.path;
        process.cmdLine = entry.cmdLine;
        processes.Add(entry.pid, process);
    }
    sgtest::FakeProcessUtil::Process agent;
    agent.ppid = kInitPid;
    agent.name = sgtest::kAgentExecutable;
    agent.path = agentPath;
    agent.cmdLine = agentPath;
    processes.Add(kAgentPid, agent);
    processes.SetCurrentPid(kAgentPid);
    processes.SetCurrentParentPid(kInitPid);
}

}  // namespace

AgentScene::Options AgentScene::InstalledIn(SELF_GUARD_STATE state)
{
    Options options;
    options.driverInstalled = true;
    options.state = state;
    return options;
}

AgentScene::AgentScene() : AgentScene(Options()) {}

// Members are built in declaration order, so the kernel, the agent's tree, the client directory
// and the process table exist before the configuration instance is made.
AgentScene::AgentScene(const Options& options) : m_pConfig(CSingleton<CConfig>::NewInstance())
{
    ApplyLogLevel();
    RecordSleeps();
    m_pConfig->SetClientVersion(kClientVersion);
    FillProcessTable(m_processes.Fake(), m_agent.ExecutablePath());
    if (options.driverInstalled) {
        InstallDriver();
    }
    SetSelfGuardState(options.state);
    SetSelfGuardSwitch(options.serverSwitch);
    // Comes after the driver and state are set, so that a message caused by the set-up is not
    // counted as the input's.
    GetMsgTransmitInstance()->ClearSentMessages();
    RequireNoFixtureFailure();
}

AgentScene::~AgentScene()
{
    // Sent before the check below, so that deferred reports are checked as well.
    ReportDeferredErrorEvents();
    RequireWellFormedSentMessages();
    // Reset by hand because a member is otherwise destroyed after this body, when the
    // configuration is already gone.
    m_pWorker.reset();
    RemoveDriverSecGuard();
    CSingleton<CConfig>::RemoveInstance();
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
    SetSelfGuardSwitch(true);
}

CSelfGuardWorker& AgentScene::Worker()
{
    if (!m_pWorker) {
        m_pWorker = std::make_unique<sgtest::ScopedWorker>();
    }
    // The first star opens the unique_ptr, the second is ScopedWorker's own operator.
    return **m_pWorker;
}

void AgentScene::ResetClientMode()
{
    CClientConfMsgForSelfGuardHandler handler;
    handler.handler(kModeZeroBody);
}

void AgentScene::InstallDriver() const
{
    sgtest::WriteFile(m_agent.DriverPath(), quorvane::MakeModuleImage());
    sgtest::WriteFile(m_agent.OwnerFilePath(), m_agent.ExecutablePath());
    // The driver is listed only once its image and owner file are on disk.
    m_kernel.ListDriver();
}

}  // namespace sgfuzz
