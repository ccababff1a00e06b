/*
 * Holds the guard thread's two blocking start-up steps, waiting for the server's mode and removing
 * old driver builds. Both poll or retry with waits on the caller's stop event, so a stop is
 * noticed only in a wait, not during an attempt. Success of the removal is recorded in
 * process-wide state, which the guard's start-up and health query read.
 */
#include "guard/SelfGuardStartup.h"

#include <string>

#include "SelfGuardUtil/SelfGuardLog.h"
#include "events/MonitorCounter.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "SelfGuardMain";

constexpr unsigned int kConfigPollMs = 1000;
constexpr unsigned int kHoldOffPollMs = 60 * 1000;
constexpr unsigned int kUninstallRetryMs = 43200u * 1000u;

constexpr char kCounterUninstallOldFail[] = "uninstall_old_self_guard_fail";

// Tests the bit, so mode 3 (hold off plus no relaunch) holds off as well.
bool IsHeldOff()
{
    return (CClientConfMsgForSelfGuardHandler::GetSelfGuardMode() & kSelfGuardModeHoldOff) != 0;
}

SELF_GUARD_ERROR UninstallOnce(std::string& errorText)
{
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    if (worker == nullptr) {
        return SELF_GUARD_ERR_UNKNOWN;
    }
    if (IsForceToUninstall()) {
        SG_LOG(SG_LOG_INFO, "begin to force uninstall self gaurd");
        return worker->UninstallSelfGuard(errorText, true);
    }
    return worker->UninstallOldQuorvane(errorText);
}

}  // namespace

// The order matters: the mode reads 0 until one has parsed, which would pass for "not held off"
// before any configuration came.
bool WaitSelfGaurdModeInClientConfig(zyn::CStopEvent& stop)
{
    while (!CClientConfMsgForSelfGuardHandler::IsReceivedConfigMsg()) {
        if (!stop.WaitFor(kConfigPollMs)) {
            return false;
        }
    }
    while (IsHeldOff()) {
        if (!stop.WaitFor(kHoldOffPollMs)) {
            return false;
        }
    }
    return true;
}

unsigned LoopToUninstallQuorvane(zyn::CStopEvent& stop)
{
    std::string errorText;
    for (;;) {
        const SELF_GUARD_ERROR code = UninstallOnce(errorText);
        if (code == SELF_GUARD_ERR_SUCCESS) {
            break;
        }
        const unsigned codeNumber = static_cast<unsigned>(code);
        AddMonitorCounter(kCounterUninstallOldFail, codeNumber);
        SG_LOG(SG_LOG_ERROR, "uninstall old Quorvane fail, error code is %u, error is %s",
               codeNumber, errorText.c_str());
        if (!stop.WaitFor(kUninstallRetryMs)) {
            return codeNumber;
        }
    }
    SG_LOG(SG_LOG_INFO, "uninstall old Quorvane success");
    // Set only after a success; a stopped loop returns before it, so the next start tries again.
    SetOldQuorvaneUninstallState(true);
    return 0;
}
