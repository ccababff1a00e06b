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

CSelfGuardMain::CSelfGuardMain() : m_bStop(true), m_nLoopIndex(0)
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
    try {
        SG_LOG(SG_LOG_INFO, "CSelfGuardMainThread::run Enter");
        SetThreadName(kThreadName);
        if (RunStartUp()) {
            UpdateSelfGuardVersion();
            while (!m_bStop.load(std::memory_order_relaxed)) {
                RunPass();
            }
        }
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "self guard thread ended by an error: %s", error.what());
    }
    SG_LOG(SG_LOG_INFO, "CSelfGuardMainThread exit");
}

bool CSelfGuardMain::RunStartUp()
{
    bool protectionUp = false;
    bool rebooted = false;
    if (m_launchAfterReboot.IsLaunchedAfterRestart(rebooted)) {
        SG_LOG(SG_LOG_INFO, "begin to launch sp");
        if (LoopToUninstallQuorvane(m_stopEvent) != 0) {
            return false;
        }
        LaunchAfterRestart(rebooted);
        protectionUp = IsProtectionUp();
    }
    if (protectionUp) {
        return true;
    }
    if (!WaitSelfGaurdModeInClientConfig(m_stopEvent)) {
        return false;
    }
    SG_LOG(SG_LOG_INFO, "end to wait self guard config");
    return LoopToUninstallQuorvane(m_stopEvent) == 0;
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
    LogAppError(kLaunchSuccessText);
}

void CSelfGuardMain::RunPass()
{
    const uint64_t index = m_nLoopIndex.load(std::memory_order_relaxed) + 1;
    m_nLoopIndex.store(index, std::memory_order_relaxed);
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

// Edge: called by the host's monitor thread; nothing escapes.
bool CSelfGuardMain::GetExceptionInfo(std::map<std::string, std::string>& info) noexcept
{
    try {
        info.emplace(kInfoState, std::to_string(static_cast<uint32_t>(GetSelfGuardState())));
        // Before the old builds are gone the thread may rightly wait for hours.
        if (!OldQuorvaneIsUninstall()) {
            return true;
        }
        if (IsThreadRunning()) {
            const uint64_t index = m_nLoopIndex.load(std::memory_order_relaxed);
            if (index == 0 || index != s_nLastLoopIndex.load(std::memory_order_relaxed)) {
                s_nLastLoopIndex.store(index, std::memory_order_relaxed);
            } else {
                SG_LOG(SG_LOG_ERROR, "self guard thread hang, index is %s",
                       std::to_string(static_cast<int64_t>(index)).c_str());
                info.emplace(kInfoThreadHang, kInfoSet);
            }
        }
        if (IsDisableServiceProtect()) {
            info.emplace(kInfoDisableSp, kInfoSet);
        }
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "self guard health query incomplete: %s", error.what());
    }
    return true;
}
