#include "worker/SelfGuardWorker.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "Config.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StopEvent.h"
#include "ToolUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "SelfGuardWorker";

constexpr char kLockFile[] = "/secguard.lock";
constexpr char kConfigFile[] = "/conf/self_guard_config";
constexpr std::size_t kMaxQueuedTasks = 9;
constexpr char kTaskFullText[] = "task is full";

constexpr char kUnsupportedCmdText[] = "unsupported cmd type";
constexpr char kLastErrorText[] = ",last error is ";
constexpr char kKernelText[] = "kernel: ";
constexpr char kEbpfInstallFailureText[] = "ebpf install failure code:";

std::string LockFilePath()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    return pathInfo != nullptr ? pathInfo->GetGlobalCfgPath() + kLockFile : std::string();
}

// How one direction of the protection switch goes.
struct SwitchRule {
    bool enable;
    SELF_GUARD_STATE from;
    SELF_GUARD_STATE to;
    const char* wrongStateLog;  // followed by the state
    // Only switching on obeys the server's switch: switching off is always allowed.
    bool obeysServerSwitch;
    const char* driverFailLog;
    const char* loaderFailLog;
};

constexpr SwitchRule kEnableRule = {true,
                                    SELF_GUARD_STATE_OFF,
                                    SELF_GUARD_STATE_ON,
                                    "state is not disable, current state is ",
                                    true,
                                    "enable self guard drv fail",
                                    "enable self guard loader fail"};
constexpr SwitchRule kDisableRule = {false,
                                     SELF_GUARD_STATE_ON,
                                     SELF_GUARD_STATE_OFF,
                                     "state is not normal, current state is ",
                                     false,
                                     "disable self guard drv fail",
                                     "disable self guard loader fail"};

// The kernel module first, as it is the primary back-end; eBPF serves the hosts that have
// no module build.
bool SetProtectionStatus(const SwitchRule& rule)
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    if (driver != nullptr && driver->SetStatus(rule.enable)) {
        return true;
    }
    // Without a loaded module the kernel back-end's refusal is expected, as when eBPF is the
    // back-end that protects; the loader's answer decides.
    const bool moduleLoaded = driver != nullptr && driver->IsDriverRunning(kSelfGuardDriverName);
    SG_LOG(moduleLoaded ? SG_LOG_ERROR : SG_LOG_INFO, "%s", rule.driverFailLog);
    CSecGuardEbpfMgr* loader = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    if (loader != nullptr && loader->SetStatus(rule.enable)) {
        return true;
    }
    SG_LOG(SG_LOG_ERROR, "%s", rule.loaderFailLog);
    return false;
}

// The state mutex makes read, check, switch and write one step for every caller's thread.
bool SwitchProtection(zyn::CMutexUtil& stateMutex, const SwitchRule& rule)
{
    std::lock_guard<zyn::CMutexUtil> guard(stateMutex);
    const SELF_GUARD_STATE state = GetSelfGuardState();
    if (state == rule.to) {
        return true;
    }
    if (state != rule.from) {
        SG_LOG(SG_LOG_INFO, "%s%u", rule.wrongStateLog, static_cast<unsigned int>(state));
        return false;
    }
    if (rule.obeysServerSwitch && !GetSelfGuardSwitch()) {
        SG_LOG(SG_LOG_INFO, "self guard switch is turn off");
        return false;
    }
    if (!SetProtectionStatus(rule)) {
        return false;
    }
    SetSelfGuardState(rule.to);
    return true;
}

using TaskRunner = SELF_GUARD_ERROR (*)(CSelfGuardWorker& worker,
                                        const SelfGuardRtapMessageInfo& task,
                                        std::string& errorText);

// Outcomes of an eBPF install that an install without kernelGray reports as an unsupported
// system, with the back-end's own code in the text.
constexpr SELF_GUARD_ERROR kEbpfInstallFailures[] = {
    SELF_GUARD_ERR_EBPF_INSTALL, SELF_GUARD_ERR_EBPF_ENABLE, SELF_GUARD_ERR_EBPF_SAFE_PATH};

// Codes whose result tells the server which system it was.
constexpr SELF_GUARD_ERROR kCodesWithSysInfo[] = {SELF_GUARD_ERR_UNSUPPORTED_OS,
                                                  SELF_GUARD_ERR_DOWNLOAD_FAIL};

template <std::size_t N>
bool IsAnyOf(SELF_GUARD_ERROR code, const SELF_GUARD_ERROR (&codes)[N])
{
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Without kernelGray the server wants to hear when protection came through eBPF, and refuses
// a kernel that cannot host it at all. Texts of other failures are not passed on.
SELF_GUARD_ERROR InstallWithoutKernelGray(CSelfGuardWorker& worker, std::string& errorText)
{
    SG_LOG(SG_LOG_INFO, "kernel gray is false");
    std::string release;
    OSVersion::GetKernelRelease(release);
    const CSecGuardEbpfMgr* loader = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    if (loader == nullptr || !loader->IsSupported()) {
        return SELF_GUARD_ERR_UNSUPPORTED_OS;
    }
    std::string installText;
    const SELF_GUARD_ERROR code = worker.InstallSelfGuard(installText, false);
    if (code == SELF_GUARD_ERR_EBPF) {
        errorText = kKernelText + release;
        return SELF_GUARD_ERR_EBPF_INSTEAD;
    }
    if (code == SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_INFO, "kernel gray false while install looking good: %s", release.c_str());
        return code;
    }
    if (!IsAnyOf(code, kEbpfInstallFailures)) {
        return code;
    }
    errorText = kEbpfInstallFailureText + std::to_string(static_cast<int>(code)) + " " +
                kKernelText + release + " " + installText;
    SG_LOG(SG_LOG_ERROR, "%s", errorText.c_str());
    return SELF_GUARD_ERR_UNSUPPORTED_OS;
}

SELF_GUARD_ERROR RunInstallTask(CSelfGuardWorker& worker, const SelfGuardRtapMessageInfo& task,
                                std::string& errorText)
{
    return task.kernelGray ? worker.InstallSelfGuard(errorText, false)
                           : InstallWithoutKernelGray(worker, errorText);
}

SELF_GUARD_ERROR RunUninstallTask(CSelfGuardWorker& worker, const SelfGuardRtapMessageInfo&,
                                  std::string& errorText)
{
    return worker.UninstallSelfGuard(errorText, false);
}

SELF_GUARD_ERROR RunForceUninstallTask(CSelfGuardWorker& worker, const SelfGuardRtapMessageInfo&,
                                       std::string& errorText)
{
    return worker.UninstallSelfGuard(errorText, true);
}

struct TaskCommand {
    const char* cmdType;
    TaskRunner run;
};

constexpr TaskCommand kTaskCommands[] = {
    {"install", &RunInstallTask},
    {"uninstall", &RunUninstallTask},
    {"force_uninstall", &RunForceUninstallTask},
};

SELF_GUARD_ERROR RunTask(CSelfGuardWorker& worker, const SelfGuardRtapMessageInfo& task,
                         std::string& errorText)
{
    for (const TaskCommand& command : kTaskCommands) {
        if (task.cmdType == command.cmdType) {
            return command.run(worker, task, errorText);
        }
    }
    errorText = kUnsupportedCmdText;
    return SELF_GUARD_ERR_UNSUPPORTED_CMD;
}

// The guard thread polls the back-end the host's driver mode names, so the mode follows the
// kernel module whenever protection is on.
void PublishDriverStatus()
{
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr) {
        return;
    }
    if (GetSelfGuardState() != SELF_GUARD_STATE_ON) {
        config->SetSelfGuardDriverState(false);
        return;
    }
    config->SetSelfGuardDriverState(true);
    config->SetSelfGuardDriverMode(GetDriverSecGuard()->IsDriverRunning(kSelfGuardDriverName));
}

// Every task gets exactly one answer, whatever its outcome.
void HandleTask(CSelfGuardWorker& worker, const SelfGuardRtapMessageInfo& task)
{
    SG_LOG(SG_LOG_INFO, "begin to %s self guard", task.cmdType.c_str());
    std::string errorText;
    const SELF_GUARD_ERROR code = RunTask(worker, task, errorText);
    PublishDriverStatus();
    errorText += kLastErrorText + std::to_string(zyn::CToolUtil::GetLastErrorCode());
    if (IsAnyOf(code, kCodesWithSysInfo)) {
        errorText += GetSysInfoString();
    }
    SG_LOG(SG_LOG_INFO, "%s self guard error code is %u, error is %s", task.cmdType.c_str(),
           static_cast<unsigned int>(code), errorText.c_str());
    ReportTaskMsg(task.taskId, task.cmdIdx, task.cmdType, code, errorText);
}

}  // namespace

CSelfGuardWorker::CSelfGuardWorker()
    : m_fileLock(),
      m_stateMutex(),
      m_removalMutex(),
      m_bInstalling(false),
      m_bRemovalRequested(false),
      m_taskMutex(),
      m_config(),
      m_taskList()
{
    m_fileLock.SetLockFilePath(LockFilePath());
    m_config.LoadConfig(zyn::CToolUtil::GetApplicationDirPath() + kConfigFile);
}

CSelfGuardWorker::~CSelfGuardWorker() = default;

// Counting and appending under one hold keeps the bound when pushers race; the answer to a
// refused task goes out after the mutex is released.
void CSelfGuardWorker::PushMessage(const SelfGuardRtapMessageInfo& task)
{
    {
        std::lock_guard<zyn::CMutexUtil> guard(m_taskMutex);
        if (m_taskList.size() < kMaxQueuedTasks) {
            m_taskList.push_back(task);
            return;
        }
    }
    ReportTaskMsg(task.taskId, task.cmdIdx, task.cmdType, SELF_GUARD_ERR_TASK_FULL, kTaskFullText);
}

bool CSelfGuardWorker::PopMessage(SelfGuardRtapMessageInfo& task)
{
    std::lock_guard<zyn::CMutexUtil> guard(m_taskMutex);
    if (m_taskList.empty()) {
        return false;
    }
    task = m_taskList.front();
    m_taskList.pop_front();
    return true;
}

std::size_t CSelfGuardWorker::GetMessageCount()
{
    std::lock_guard<zyn::CMutexUtil> guard(m_taskMutex);
    return m_taskList.size();
}

// A stop of the calling thread lets the running task end (its transfers abort) and leaves the
// tasks behind it queued for the next start: a stop is not the worker's end.
void CSelfGuardWorker::HandleMessage()
{
    SelfGuardRtapMessageInfo task;
    while (!zyn::IsThreadStopRequested() && PopMessage(task)) {
        HandleTask(*this, task);
    }
}

bool CSelfGuardWorker::EnableSelfGuard()
{
    return SwitchProtection(m_stateMutex, kEnableRule);
}

bool CSelfGuardWorker::DisableSelfGuard()
{
    return SwitchProtection(m_stateMutex, kDisableRule);
}
