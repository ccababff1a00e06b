#include "worker/SelfGuardWorker.h"

#include <mutex>
#include <string>

#include "OstrumPathInfo.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "kernel/DriverSecGuard.h"
#include "module/SelfGuardState.h"

namespace {

constexpr char kLogSource[] = "SelfGuardWorker";

constexpr char kLockFile[] = "/secguard.lock";
constexpr char kConfigFile[] = "/conf/self_guard_config";
constexpr std::size_t kMaxQueuedTasks = 9;
constexpr char kTaskFullText[] = "task is full";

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
    SG_LOG(SG_LOG_ERROR, "%s", rule.driverFailLog);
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

}  // namespace

CSelfGuardWorker::CSelfGuardWorker()
    : m_fileLock(), m_stateMutex(), m_taskMutex(), m_config(), m_taskList()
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

bool CSelfGuardWorker::EnableSelfGuard()
{
    return SwitchProtection(m_stateMutex, kEnableRule);
}

bool CSelfGuardWorker::DisableSelfGuard()
{
    return SwitchProtection(m_stateMutex, kDisableRule);
}
