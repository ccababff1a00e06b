#include "worker/UninstallSelfGuard.h"

#include <mutex>
#include <string>

#include "Config.h"
#include "DirUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "state/Singleton.h"
#include "worker/SelfGuardWorker.h"
#include "worker/UninstallOldQuorvane.h"

namespace {

constexpr char kLogSource[] = "UninstallSelfGuard";

// The driver's files may still be held for a moment after its unload.
constexpr unsigned int kPauseBeforeRemoveDirMs = 100;
constexpr char kRemoveDirFailText[] = "remove dir fail";

// States in which the driver is this agent's and runs: only then is it unloaded in-process.
bool IsRemovedDirectly(SELF_GUARD_STATE state, bool force)
{
    return force || state == SELF_GUARD_STATE_ON || state == SELF_GUARD_STATE_OFF;
}

}  // namespace

SELF_GUARD_ERROR CSelfGuardWorker::UninstallSelfGuard(std::string& errorText, bool force)
{
    SELF_GUARD_ERROR result = CheckUninstalling(errorText);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        return result;
    }
    result = KillOldQuorvane(errorText);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_ERROR, "kill old Quorvane fail, error code is %d, error is %s",
               static_cast<int>(result), errorText.c_str());
        return result;
    }
    result = DoUninstallSelfGuardDriver(errorText, force, false);
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (result == SELF_GUARD_ERR_SUCCESS && config != nullptr) {
        config->SetSelfGuardVersion("");
    }
    return result;
}

SELF_GUARD_ERROR CSelfGuardWorker::DoUninstallSelfGuardDriver(std::string& errorText, bool force,
                                                              bool checkHang)
{
    SELF_GUARD_ERROR result = SELF_GUARD_ERR_SUCCESS;
    if (checkHang) {
        result = CheckUninstalling(errorText);
        if (result != SELF_GUARD_ERR_SUCCESS) {
            return result;
        }
    }
    // Any other state may leave the driver with another program, or half unloaded: a separate
    // process then unloads it, so a hang in the kernel stays in that process.
    if (IsRemovedDirectly(GetSelfGuardState(), force)) {
        SG_LOG(SG_LOG_INFO, "try to uninstall self guard driver");
        result = DoUninstallSelfDriver(errorText);
    } else {
        result = DoUninstallDriverByCmd(errorText);
    }
    if (result != SELF_GUARD_ERR_SUCCESS) {
        return result;
    }
    zyn::CToolUtil::msleep(kPauseBeforeRemoveDirMs);
    return RemoveSelfGuardInstallDir(errorText);
}

// The attempt and the look at the install are one step with the install's end, so a refusal
// is never lost between an install's last look and its unlock.
bool CSelfGuardWorker::TakeRemovalLock()
{
    std::lock_guard<zyn::CMutexUtil> guard(m_removalMutex);
    if (m_fileLock.TryLock()) {
        return true;
    }
    if (m_bInstalling) {
        m_bRemovalRequested = true;
        SG_LOG(SG_LOG_INFO, "self guard is installing, it is removed when the install ends");
    }
    return false;
}

SELF_GUARD_ERROR CSelfGuardWorker::DoUninstallSelfDriver(std::string& errorText)
{
    if (!TakeRemovalLock()) {
        return SELF_GUARD_ERR_LOCK_FAIL;
    }
    SELF_GUARD_ERROR result = SELF_GUARD_ERR_SUCCESS;
    // Both back-ends are asked, whichever is active, so that neither is left running.
    if (!GetDriverSecGuard()->UnInstallSecGuardDriver(kSelfGuardDriverName, errorText)) {
        result = SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL;
    }
    CSecGuardEbpfMgr* loader = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    if (loader != nullptr && !loader->UninstallSecGuard(errorText)) {
        result = SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL;
        SG_LOG(SG_LOG_ERROR, "uninstall secguard prog error");
    }
    // Also after a failure: the guard thread must stop polling a driver half taken down. Under
    // the state mutex, so that an enable that read state 4 before the unload cannot write 0
    // after it.
    {
        std::lock_guard<zyn::CMutexUtil> guard(m_stateMutex);
        SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    }
    m_fileLock.Unlock();
    return result;
}

SELF_GUARD_ERROR RemoveSelfGuardInstallDir(std::string& errorText)
{
    const std::string installDir = GetSelfGuardInstallDir();
    // Without the agent's root there is no install directory to remove.
    if (!installDir.empty() && !zyn::CDirUtil::RemoveDir(installDir)) {
        errorText = kRemoveDirFailText;
        return SELF_GUARD_ERR_REMOVE_DIR;
    }
    return SELF_GUARD_ERR_SUCCESS;
}
