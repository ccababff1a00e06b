#include <cstdint>
#include <string>

#include "ProcessUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/ErrorReport.h"
#include "events/KillSignalCapture.h"
#include "events/MonitorCounter.h"
#include "guard/SelfGuardMain.h"
#include "kernel/DriverSecGuard.h"

// One pass's events: the captured user-space kill, then at most one back-end event under the
// per-type budget.

namespace {

constexpr char kCounterHandleEventError[] = "handle_driver_event_error";
constexpr char kCounterGetEventError[] = "get_driver_event_error";
constexpr char kGetEventFailText[] = "get driver event fail, last error code is ";

// The agent daemon is the target of every captured kill.
constexpr char kAgentComm[] = "Braxell";

constexpr int kOpenEventBudget = 30;

// Error events about failed fetches are sent this often in the life of the process; the
// counter records every one.
int32_t s_nGetEventFailReportQuota = 10;

bool GetBackendEvent(bool kernelMode, kernel_event_ex& event, uint32_t& lastError)
{
    if (kernelMode) {
        return GetDriverSecGuard()->GetEvent(&event, lastError);
    }
    CSecGuardEbpfMgr* ebpf = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    unsigned int error = 0;
    const bool fetched = ebpf != nullptr && ebpf->GetEvent(&event, error);
    lastError = error;
    return fetched;
}

void ReportFetchError(uint32_t lastError)
{
    if (s_nGetEventFailReportQuota > 0) {
        --s_nGetEventFailReportQuota;
        LogAppError(kGetEventFailText + std::to_string(lastError));
    }
    AddMonitorCounter(kCounterGetEventError, lastError);
}

kernel_event_ex KillEventOf(const UserModeSignalInfo& capture)
{
    kernel_event_ex event{};
    event.size = static_cast<uint16_t>(KERNEL_EVENT_SIZE);
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = EVENT_KILL;
    event.time = capture.time;
    event.src_pid = CapturedSenderPid(capture);
    event.target.process.signal = CapturedSignalNumber(capture);

    zyn::IProcessUtil* process = zyn::GetProcessUtil();
    std::string senderPath;
    // A sender that has gone leaves the path empty.
    static_cast<void>(process->GetProcessPath(senderPath, event.src_pid, true, false));
    SetKernelEventText(event.src_path, senderPath);
    event.target.process.dst_pid = process->GetCurrentPid();
    SetKernelEventText(event.target.process.dst_comm, kAgentComm);
    event.parent_pid = process->GetParentPid(event.src_pid);
    return event;
}

}  // namespace

bool CSelfGuardMain::FectchEvent(bool kernelMode)
{
    kernel_event_ex event{};
    uint32_t lastError = 0;
    FectchAndReportKillByUserSignal();
    if (GetBackendEvent(kernelMode, event, lastError)) {
        if (IsHandleEvent(event) && !m_eventHandler.KernEventHandler(&event, kernelMode)) {
            AddMonitorCounter(kCounterHandleEventError, event.type);
        }
        return true;
    }
    if (lastError != 0) {
        ReportFetchError(lastError);
    }
    return false;
}

bool CSelfGuardMain::IsHandleEvent(kernel_event_ex& event)
{
    const auto budget = m_mapMaxHandleEvent.find(static_cast<event_type>(event.type));
    if (budget == m_mapMaxHandleEvent.end()) {
        return true;
    }
    if (budget->second < 1) {
        return false;
    }
    --budget->second;
    return true;
}

void CSelfGuardMain::ResetMaxHandleEventMap()
{
    m_mapMaxHandleEvent[EVENT_OPEN] = kOpenEventBudget;
}

// The budget does not apply: a kill from user space is always reported.
void CSelfGuardMain::FectchAndReportKillByUserSignal()
{
    UserModeSignalInfo capture{};
    if (!FatchKillSignalFromUserMode(capture)) {
        return;
    }
    const kernel_event_ex event = KillEventOf(capture);
    if (!m_eventHandler.KernEventHandler(&event, false)) {
        AddMonitorCounter(kCounterHandleEventError, EVENT_KILL);
    }
}
