#include "guard/SelfGuardMain.h"

#include <exception>

#include "Config.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/ServiceProtectFlag.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/DeferredErrorEvents.h"
#include "events/ErrorReport.h"
#include "events/MonitorCounter.h"
#include "guard/SelfGuardStartup.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "install/InstallPaths.h"
#include "install/ProtectionVersion.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "SelfGuardMain";

constexpr char kThreadName[] = "SelfGuardMainThread";

// With an event pending the loop passes once a second, otherwise once every two.
constexpr unsigned int kEventPassMs = 1000;
constexpr unsigned int kIdlePassMs = 2000;
// The open-event budget is renewed every 43200 passes (12 to 24 hours).
constexpr uint64_t kBudgetPeriodPasses = 43200;

constexpr char kCounterLaunchAfterReboot[] = "launch_after_reboot";
constexpr long long kLaunchAfterOsReboot = 1;
constexpr long long kLaunchAfterAgentRestart = 2;
constexpr char kCounterDisableSp[] = "disable_sp";
constexpr char kLaunchSuccessText[] = "launch quorvane success after restart";
constexpr char kEndedByErrorText[] = "self guard thread ended by an error: ";

constexpr char kInfoState[] = "self_guard_state";
constexpr char kInfoThreadHang[] = "self_guard_thread_hang";
constexpr char kInfoDisableSp[] = "disable_sp";
constexpr char kInfoSet[] = "1";

// The loop index the previous health query saw; monitor thread only.
std::atomic<uint64_t> s_nLastLoopIndex{0};

bool IsKernelModuleRunning()
{
    return GetDriverSecGuard()->IsDriverRunning(kSelfGuardDriverName);
}

bool IsProtectionUp()
{
    if (IsKernelModuleRunning()) {
        return true;
    }
    CSecGuardEbpfMgr* ebpf = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    return ebpf != nullptr && ebpf->IsLoaderRunning();
}

bool IsKernelDriverMode()
{
    CConfig* config = CSingleton<CConfig>::GetInstance();
    return config == nullptr || config->SelfGuardDriverMode();
}

SELF_GUARD_ERROR InstallAfterRestart(std::string& errorText)
{
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    return worker == nullptr ? SELF_GUARD_ERR_UNKNOWN : worker->InstallSelfGuard(errorText, true);
}

void RunQueuedTasks()
{
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    if (worker != nullptr) {
        worker->HandleMessage();
    }
}

}  // namespace

CSelfGuardMain::CSelfGuardMain()
    : m_bStop(true),
      m_nLoopIndex(0),
      m_bStartingUp(false),
      m_bEndedByError(false),
      m_relaunchStep(RELAUNCH_UNDECIDED),
      m_bRebooted(false)
{
    ResetMaxHandleEventMap();
}

CSelfGuardMain::~CSelfGuardMain()
{
    static_cast<void>(Stop());
    CMtIntf::UnRegMtInfoCallback(this);
}

bool CSelfGuardMain::Start()
{
    // The thread an error ended is joined and its client closed, as after a stop.
    if (m_bEndedByError.load()) {
        static_cast<void>(Stop());
    }
    if (!m_bStop.load(std::memory_order_relaxed)) {
        return true;
    }
    if (!m_ipc.Init()) {
        SG_LOG(SG_LOG_ERROR, "init self guard ipc fail");
        return false;
    }
    CMtIntf::RegMtInfoCallback(this);
    static_cast<void>(m_launchAfterReboot.Init());
    m_stopEvent.Reset();
    m_bEndedByError.store(false);
    m_bStartingUp.store(true);
    m_bStop.store(false, std::memory_order_relaxed);
    if (startThread() != 1) {
        m_bStop.store(true, std::memory_order_relaxed);
        // Nobody would close the client for a thread that never ran.
        static_cast<void>(m_ipc.Uninit());
    }
    return !m_bStop.load(std::memory_order_relaxed);
}

bool CSelfGuardMain::Stop()
{
    if (m_bStop.load(std::memory_order_relaxed)) {
        return true;
    }
    m_bStop.store(true, std::memory_order_relaxed);
    m_stopEvent.RequestStop();
    static_cast<void>(waitForThreadFinish());
    static_cast<void>(m_ipc.Uninit());
    return true;
}

// Edge: the thread's entry; nothing escapes.
void CSelfGuardMain::run() noexcept
{
    // A stop also ends the transfers of the server tasks this thread runs.
    const zyn::CThreadStopBinding stopBinding(m_stopEvent);
    try {
        RunThread();
    } catch (const std::exception& error) {
        ReportEndedByError(error.what());
    } catch (...) {
        ReportEndedByError("unknown");
    }
    SG_LOG(SG_LOG_INFO, "CSelfGuardMainThread exit");
}

void CSelfGuardMain::RunThread()
{
    SG_LOG(SG_LOG_INFO, "CSelfGuardMainThread::run Enter");
    SetThreadName(kThreadName);
    if (!RunStartUp()) {
        return;
    }
    UpdateSelfGuardVersion();
    while (!m_bStop.load(std::memory_order_relaxed)) {
        RunPass();
    }
}

// The end is reported at once; the monitor reads it as a hang until the next Start.
void CSelfGuardMain::ReportEndedByError(const char* what)
{
    m_bEndedByError.store(true);
    LogAppError(kEndedByErrorText + std::string(what));
}

bool CSelfGuardMain::RunStartUp()
{
    bool protectionUp = false;
    if (IsRelaunchDue()) {
        SG_LOG(SG_LOG_INFO, "begin to launch sp");
        if (LoopToUninstallQuorvane(m_stopEvent) != 0) {
            return false;
        }
        LaunchAfterRestart(m_bRebooted);
        m_relaunchStep = RELAUNCH_DONE;
        protectionUp = IsProtectionUp();
    }
    if (protectionUp) {
        return true;
    }
    if (!WaitSelfGaurdModeInClientConfig(m_stopEvent)) {
        return false;
    }
    SG_LOG(SG_LOG_INFO, "end to wait self guard config");
    // Once the old builds went, a second migration would take this agent's running driver
    // for an old one and set state 1 under it.
    return OldQuorvaneIsUninstall() || LoopToUninstallQuorvane(m_stopEvent) == 0;
}

// Once per process: the decision counts launches, starts plugins and consumes the shutdown
// marker. A relaunch that a stop cut short is taken up by the next start.
bool CSelfGuardMain::IsRelaunchDue()
{
    if (m_relaunchStep == RELAUNCH_UNDECIDED) {
        bool rebooted = false;
        const bool due = m_launchAfterReboot.IsLaunchedAfterRestart(rebooted);
        m_bRebooted = rebooted;
        m_relaunchStep = due ? RELAUNCH_DUE : RELAUNCH_DONE;
    }
    return m_relaunchStep == RELAUNCH_DUE;
}

void CSelfGuardMain::LaunchAfterRestart(bool rebooted)
{
    std::string errorText;
    const SELF_GUARD_ERROR code = InstallAfterRestart(errorText);
    if (code != SELF_GUARD_ERR_SUCCESS && code != SELF_GUARD_ERR_EBPF) {
        SG_LOG(SG_LOG_ERROR, "launch self guard fail after reboot, error code is %d, error is %s",
               static_cast<int>(code), errorText.c_str());
        ReportLaunchError(kDriverPluginName, LAUNCH_ERR_SELF_GUARD);
        return;
    }
    SG_LOG(SG_LOG_INFO, "launch self guard success after restart");
    AddMonitorCounter(kCounterLaunchAfterReboot,
                      rebooted ? kLaunchAfterOsReboot : kLaunchAfterAgentRestart);
    if (CConfig* config = CSingleton<CConfig>::GetInstance()) {
        config->SetSelfGuardDriverState(true);
        config->SetSelfGuardDriverMode(IsKernelModuleRunning());
    }
    LogAppSuccess(kLaunchSuccessText);
}

void CSelfGuardMain::RunPass()
{
    const uint64_t index = m_nLoopIndex.load(std::memory_order_relaxed) + 1;
    m_nLoopIndex.store(index);
    // After the new index: a query that sees the start-up over sees the index moved too.
    m_bStartingUp.store(false);
    // Only a mode of exactly "hold off" keeps queued tasks waiting.
    if (CClientConfMsgForSelfGuardHandler::GetSelfGuardMode() != kSelfGuardModeHoldOff) {
        RunQueuedTasks();
    }
    ReportDeferredErrorEvents();
    if (GetSelfGuardState() != SELF_GUARD_STATE_ON) {
        static_cast<void>(m_stopEvent.WaitFor(kIdlePassMs));
        return;
    }
    if (IsSetServiceProtectFlag()) {
        static_cast<void>(DisableServiceProtect());
        AddMonitorCounter(kCounterDisableSp, 1);
    }
    if (index % kBudgetPeriodPasses == 0) {
        ResetMaxHandleEventMap();
    }
    const bool fetched = FectchEvent(IsKernelDriverMode());
    static_cast<void>(m_stopEvent.WaitFor(fetched ? kEventPassMs : kIdlePassMs));
}

// Monitor thread. A thread that an error ended advances no more than a hung one.
void CSelfGuardMain::JudgeHang(std::map<std::string, std::string>& info)
{
    const uint64_t index = m_nLoopIndex.load();
    const std::string indexText = std::to_string(static_cast<int64_t>(index));
    if (m_bEndedByError.load()) {
        SG_LOG(SG_LOG_ERROR, "self guard thread ended by an error, index is %s", indexText.c_str());
        info.emplace(kInfoThreadHang, kInfoSet);
        return;
    }
    if (!IsThreadRunning() || m_bStartingUp.load()) {
        return;
    }
    if (index == 0 || index != s_nLastLoopIndex.load(std::memory_order_relaxed)) {
        s_nLastLoopIndex.store(index, std::memory_order_relaxed);
        return;
    }
    SG_LOG(SG_LOG_ERROR, "self guard thread hang, index is %s", indexText.c_str());
    info.emplace(kInfoThreadHang, kInfoSet);
}

// Edge: called by the host's monitor thread; nothing escapes.
bool CSelfGuardMain::GetExceptionInfo(std::map<std::string, std::string>& info) noexcept
{
    try {
        info.emplace(kInfoState, std::to_string(static_cast<uint32_t>(GetSelfGuardState())));
        // Before the old builds are gone the thread may rightly wait for hours.
        if (!OldQuorvaneIsUninstall()) {
            return true;
        }
        JudgeHang(info);
        if (IsDisableServiceProtect()) {
            info.emplace(kInfoDisableSp, kInfoSet);
        }
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "self guard health query incomplete: %s", error.what());
    }
    return true;
}
