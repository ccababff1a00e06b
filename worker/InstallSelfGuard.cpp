#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>

#include "Config.h"
#include "DirUtil.h"
#include "FileInfo.h"
#include "MtIntf.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "StopEvent.h"
#include "ToolUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/KillSignalCapture.h"
#include "install/EnvironmentChecks.h"
#include "install/InstallPaths.h"
#include "install/ProtectionVersion.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "worker/DriverImage.h"
#include "worker/SelfGuardWorker.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "InstallSelfGuard";

constexpr char kEbpfObjectFile[] = "/secguard/quorvane_ebpf.bpf.o";
constexpr char kSystemdRunDir[] = "/run/systemd/system";
// The agent's unit files, in the order they are protected.
constexpr const char* kAgentUnitFiles[] = {
    "/etc/systemd/system/ostrum.service",
    "/etc/systemd/system/multi-user.target.wants/ostrum.service",
};

constexpr char kUnsupportedOsText[] = "unsupport os";
constexpr char kStateText[] = "state is ";
constexpr char kLockFailText[] = "lock fail, error is ";
constexpr char kWriteOwnerText[] = "write driver owner file file, last error code is ";
constexpr char kSetWorkModeText[] = "set work mode fail";
constexpr char kServiceSafePathText[] = "add service safe path fail";
constexpr char kNotExistsText[] = " is not exists";
constexpr char kSafePathText[] = "add safe path fail";
constexpr char kSafeProcText[] = "add safe proc fail";
constexpr char kEnableText[] = "enable self guard fail";

constexpr char kProtectServiceFailCounter[] = "protect_service_file_fail";
constexpr char kServiceFileMissingCounter[] = "service_file_not_exists";
constexpr long long kCounterOnce = 1;

// States in which protection is already installed, with what the install then answers.
struct InstalledState {
    SELF_GUARD_STATE state;
    const char* text;
};

constexpr InstalledState kInstalledStates[] = {
    {SELF_GUARD_STATE_ON, "self guard is installed"},
    {SELF_GUARD_STATE_OFF, "self guard is install, but state is disable"},
};

// Start-up before the old driver is migrated, and an old driver process being stopped: either
// could still be holding the driver.
constexpr SELF_GUARD_STATE kStatesRefusingInstall[] = {SELF_GUARD_STATE_INIT,
                                                       SELF_GUARD_STATE_STOPPING_OLD};

// What the driver cannot run beside, in the order it is looked for.
struct ConflictCheck {
    std::string (*find)();
    const char* text;
};

constexpr ConflictCheck kConflictChecks[] = {
    {&IsContainBlackSoftware, "conflict software is "},
    {&IsContainBlackDriver, "conflict driver is "},
};

// What the eBPF program is told belongs to the agent, in order.
struct LoaderSafeCommand {
    bool (CSecGuardEbpfMgr::*send)(const std::string& path);
    const char* failText;
};

constexpr LoaderSafeCommand kLoaderSafeCommands[] = {
    {&CSecGuardEbpfMgr::SafePathAdd, kSafePathText},
    // Processes started from the agent's tree are protected too.
    {&CSecGuardEbpfMgr::SafeProcAdd, kSafeProcText},
};

// Set by the first successful start; touched by the guard thread only.
bool s_bSignalFilterInstalled = false;

std::string GetEbpfObjectPath()
{
    return zyn::CToolUtil::GetApplicationDirPath() + kEbpfObjectFile;
}

std::string AgentRootDir()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    return pathInfo != nullptr ? pathInfo->GetOstrumRootPath() : std::string();
}

std::string LastErrorText()
{
    return std::to_string(zyn::CToolUtil::GetLastErrorCode());
}

// The worker's cross-process lock for the rest of an install. Released only by the install
// that took it: another thread of the agent may hold the same lock object meanwhile.
class CInstallLock {
public:
    explicit CInstallLock(CSelfGuardWorker& worker) : m_worker(worker), m_bTaken(false) {}
    ~CInstallLock()
    {
        if (m_bTaken) {
            m_worker.EndInstallLock();
        }
    }

    CInstallLock(const CInstallLock&) = delete;
    CInstallLock& operator=(const CInstallLock&) = delete;

    bool Take()
    {
        m_bTaken = m_worker.BeginInstallLock();
        return m_bTaken;
    }

private:
    CSelfGuardWorker& m_worker;
    bool m_bTaken;
};

// Switching protection on completes a start; the first one in the process also shields the
// agent from kill signals.
SELF_GUARD_ERROR SwitchOnProtection(CSelfGuardWorker& worker, SELF_GUARD_ERROR enableFailure,
                                    std::string& errorText)
{
    if (!worker.EnableSelfGuard()) {
        errorText = kEnableText;
        return enableFailure;
    }
    if (!s_bSignalFilterInstalled) {
        s_bSignalFilterInstalled = true;
        FilterSigHandler();
    }
    return SELF_GUARD_ERR_SUCCESS;
}

// Missing or unprotected unit files are noted in the text and counted; the start goes on, as
// the agent's tree is what protection cannot do without.
void ProtectUnitFiles(IDriverSecGuard& driver, std::string& errorText)
{
    if (!zyn::CDirUtil::IsDir(GetSystemRootPath(kSystemdRunDir))) {
        return;
    }
    for (const char* unitFile : kAgentUnitFiles) {
        if (!zyn::CFileInfo(GetSystemRootPath(unitFile)).exists()) {
            errorText = unitFile + std::string(kNotExistsText);
            SG_LOG(SG_LOG_ERROR, "service path %s is not exists", unitFile);
            CMtIntf::AddExceptonInfo(kServiceFileMissingCounter, kCounterOnce, false, true);
            continue;
        }
        if (!driver.SafePathAdd(unitFile)) {
            errorText = kServiceSafePathText;
            SG_LOG(SG_LOG_ERROR, "add safe path fail for %s", unitFile);
            CMtIntf::AddExceptonInfo(kProtectServiceFailCounter, kCounterOnce, false, true);
        }
    }
}

// A module loaded before the install is kept when its image is current; an outdated one is
// removed first, so the new image can be loaded.
SELF_GUARD_ERROR CheckLoadedDriver(CSelfGuardWorker& worker, bool& hasDriver, bool& needPrepare,
                                   CDriverImage& image, std::string& errorText)
{
    if (!GetDriverSecGuard()->IsDriverRunning(kSelfGuardDriverName)) {
        return SELF_GUARD_ERR_SUCCESS;
    }
    SG_LOG(SG_LOG_INFO, "self guard driver is running");
    hasDriver = true;
    bool needUpdate = true;
    SELF_GUARD_ERROR code = worker.IsDriverBinNeedUpdate(needUpdate, errorText, image);
    if (code != SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_ERROR, "check self guard driver md5 fail");
        return code;
    }
    if (!needUpdate) {
        SG_LOG(SG_LOG_INFO, "driver is installed, and no need to update");
        needPrepare = false;
        return SELF_GUARD_ERR_SUCCESS;
    }
    code = worker.DoUninstallSelfGuardDriver(errorText, false, true);
    if (code != SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_ERROR,
               "uninstall old self guard driver fail, last error error code is %d, error is %s",
               code, errorText.c_str());
    }
    return code;
}

// The eBPF back-end stands in only when no module was loaded at the start. After an outdated
// module was removed a missing build is the failed digest fetch it is: 136 would report
// protection through eBPF while none runs.
SELF_GUARD_ERROR PrepareImage(CSelfGuardWorker& worker, bool hasDriver, bool& ebpfMode,
                              CDriverImage& image, std::string& errorText)
{
    const SELF_GUARD_ERROR code = worker.PrepareSelfGuardDriverBin(errorText, image);
    if (code == SELF_GUARD_ERR_SUCCESS) {
        return code;
    }
    // 136 with no module loaded is the road to eBPF, not a failure of the install; nor is one
    // that a stop of the agent cut short.
    const bool expected =
        (code == SELF_GUARD_ERR_EBPF && !hasDriver) || zyn::IsThreadStopRequested();
    SG_LOG(expected ? SG_LOG_INFO : SG_LOG_ERROR,
           "prepare self guard driver bin fail, error code is %d, error is %s, has drv: %d", code,
           errorText.c_str(), hasDriver ? 1 : 0);
    if (code != SELF_GUARD_ERR_EBPF) {
        return code;
    }
    if (hasDriver) {
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    ebpfMode = true;
    return SELF_GUARD_ERR_SUCCESS;
}

// The kernel module is loaded from the image as it was verified, never from the file again.
SELF_GUARD_ERROR LoadDriver(bool ebpfMode, bool useCachedSymbol, const CDriverImage& image,
                            std::string& errorText)
{
    if (ebpfMode) {
        CSecGuardEbpfMgr* loader = CSingleton<CSecGuardEbpfMgr>::GetInstance();
        return loader != nullptr && loader->InstallSecGuard(GetEbpfObjectPath())
                   ? SELF_GUARD_ERR_SUCCESS
                   : SELF_GUARD_ERR_EBPF_INSTALL;
    }
    uint32_t error = 0;
    if (GetDriverSecGuard()->InstallSecGuardDriver(kSelfGuardDriverName, image.Path(), errorText,
                                                   error, useCachedSymbol)) {
        return SELF_GUARD_ERR_SUCCESS;
    }
    return InstallDriverLastErrorToSelfGuardError(error);
}

// A start that fails takes the just loaded driver out again, so no half-configured driver is
// left protecting nothing or the wrong things.
SELF_GUARD_ERROR StartDriver(CSelfGuardWorker& worker, bool ebpfMode, std::string& errorText)
{
    SetSelfGuardState(SELF_GUARD_STATE_OFF);
    const SELF_GUARD_ERROR code =
        ebpfMode ? worker.StartLoader(errorText) : worker.DoStartDriver(errorText);
    if (code == SELF_GUARD_ERR_SUCCESS) {
        return code;
    }
    SG_LOG(SG_LOG_ERROR, "enable self guard driver fail, error code is %d, error is %s", code,
           errorText.c_str());
    std::string rollbackText;
    if (worker.DoUninstallSelfGuardDriver(rollbackText, true, true) != SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_ERROR, "uninstall self guard driver fail after install fail, error is %s",
               rollbackText.c_str());
    } else {
        SG_LOG(SG_LOG_ERROR, "uninstall self guard driver success when install fail");
    }
    return code;
}

SELF_GUARD_ERROR RunInstall(CSelfGuardWorker& worker, CInstallLock& lock, bool useCachedSymbol,
                            bool& ebpfMode, std::string& errorText)
{
    bool hasDriver = false;
    bool needPrepare = true;
    CDriverImage image;
    SELF_GUARD_ERROR code = CheckLoadedDriver(worker, hasDriver, needPrepare, image, errorText);
    if (code != SELF_GUARD_ERR_SUCCESS) {
        return code;
    }
    if (!lock.Take()) {
        errorText = kLockFailText + LastErrorText();
        return SELF_GUARD_ERR_LOCK_FAIL;
    }
    if (needPrepare) {
        code = PrepareImage(worker, hasDriver, ebpfMode, image, errorText);
        if (code != SELF_GUARD_ERR_SUCCESS) {
            return code;
        }
    }
    if (!WriteSelfGuardDriverOwnerPath()) {
        errorText = kWriteOwnerText + LastErrorText();
        return SELF_GUARD_ERR_WRITE_OWNER;
    }
    code = LoadDriver(ebpfMode, useCachedSymbol, image, errorText);
    if (code != SELF_GUARD_ERR_SUCCESS) {
        return code;
    }
    return StartDriver(worker, ebpfMode, errorText);
}

// After a failure the version is recorded again only while some driver still runs.
void RecordProtectionVersion(SELF_GUARD_ERROR code)
{
    if (code != SELF_GUARD_ERR_SUCCESS) {
        UpdateSelfGuardVersion();
        return;
    }
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->SetSelfGuardVersion(kSelfGuardDriverVersion);
    }
}

}  // namespace

SELF_GUARD_ERROR InstallDriverLastErrorToSelfGuardError(unsigned int errorCode)
{
    return errorCode == EBUSY ? SELF_GUARD_ERR_CONFLICT : SELF_GUARD_ERR_LOAD_DRIVER_FAIL;
}

bool CSelfGuardWorker::IsSupportSystem()
{
    return OSVersion::Isx86_64();
}

bool CSelfGuardWorker::IsInstall(SELF_GUARD_ERROR& error, std::string& errorText)
{
    error = SELF_GUARD_ERR_SUCCESS;
    const SELF_GUARD_STATE state = GetSelfGuardState();
    if (std::find(std::begin(kStatesRefusingInstall), std::end(kStatesRefusingInstall), state) !=
        std::end(kStatesRefusingInstall)) {
        SG_LOG(SG_LOG_ERROR, "state is %u", static_cast<unsigned int>(state));
        errorText = kStateText + std::to_string(static_cast<unsigned int>(state));
        error = SELF_GUARD_ERR_STATE;
        return false;
    }
    for (const InstalledState& installed : kInstalledStates) {
        if (installed.state == state) {
            errorText = installed.text;
            return false;
        }
    }
    if (!IsSupportSystem()) {
        SG_LOG(SG_LOG_ERROR, "unsupport os, do not install self guard");
        errorText = kUnsupportedOsText;
        error = SELF_GUARD_ERR_UNSUPPORTED_OS;
        return false;
    }
    for (const ConflictCheck& check : kConflictChecks) {
        const std::string name = check.find();
        if (!name.empty()) {
            errorText = check.text + name;
            error = SELF_GUARD_ERR_CONFLICT;
            return false;
        }
    }
    return true;
}

SELF_GUARD_ERROR CSelfGuardWorker::InstallSelfGuard(std::string& errorText, bool useCachedSymbol)
{
    SELF_GUARD_ERROR code = SELF_GUARD_ERR_UNKNOWN;
    if (!IsInstall(code, errorText)) {
        return code;
    }
    CInstallLock lock(*this);
    bool ebpfMode = false;
    code = RunInstall(*this, lock, useCachedSymbol, ebpfMode, errorText);
    RecordProtectionVersion(code);
    return code == SELF_GUARD_ERR_SUCCESS && ebpfMode ? SELF_GUARD_ERR_EBPF : code;
}

bool CSelfGuardWorker::BeginInstallLock()
{
    std::lock_guard<zyn::CMutexUtil> guard(m_removalMutex);
    m_bInstalling = m_fileLock.TryLock();
    m_bRemovalRequested = false;
    return m_bInstalling;
}

// A removal asked for meanwhile runs here, inside the lock, after whatever the install did; one
// asked for while it runs is taken up too. The lock goes in the same step as the last look.
void CSelfGuardWorker::EndInstallLock()
{
    for (;;) {
        {
            std::lock_guard<zyn::CMutexUtil> guard(m_removalMutex);
            if (!m_bRemovalRequested) {
                m_bInstalling = false;
                m_fileLock.Unlock();
                return;
            }
            m_bRemovalRequested = false;
        }
        std::string errorText;
        const SELF_GUARD_ERROR code = UninstallSelfGuard(errorText, true);
        SG_LOG(SG_LOG_INFO,
               "remove self guard asked for while installing, error code is %u, error is %s",
               static_cast<unsigned int>(code), errorText.c_str());
    }
}

SELF_GUARD_ERROR CSelfGuardWorker::DoStartDriver(std::string& errorText)
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    if (!driver->SetWorkMode(static_cast<workmode>(m_config.GetWorkMode()))) {
        errorText = kSetWorkModeText;
        return SELF_GUARD_ERR_SET_WORK_MODE;
    }
    ProtectUnitFiles(*driver, errorText);
    if (!driver->SafePathAdd(AgentRootDir())) {
        errorText = kSafePathText;
        return SELF_GUARD_ERR_ADD_SAFE_PATH;
    }
    return SwitchOnProtection(*this, SELF_GUARD_ERR_ENABLE, errorText);
}

SELF_GUARD_ERROR CSelfGuardWorker::StartLoader(std::string& errorText)
{
    CSecGuardEbpfMgr* loader = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    const std::string root = AgentRootDir();
    for (const LoaderSafeCommand& command : kLoaderSafeCommands) {
        if (loader == nullptr || !(loader->*command.send)(root)) {
            errorText = command.failText;
            return SELF_GUARD_ERR_EBPF_SAFE_PATH;
        }
    }
    return SwitchOnProtection(*this, SELF_GUARD_ERR_EBPF_ENABLE, errorText);
}
