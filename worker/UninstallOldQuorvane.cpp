#include "worker/UninstallOldQuorvane.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "FileUtil.h"
#include "ProcessUtil.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "SelfGuardUtil/TrustedProcess.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "state/SelfGuardState.h"
#include "state/Singleton.h"
#include "worker/FileDigest.h"
#include "worker/SelfGuardWorker.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "UninstallOldQuorvane";

// The old driver program lives in the install directory under the driver's name.
constexpr char kOldProgramFile[] = "/Quorvane";
constexpr char kOldVersionFile[] = "/cur_version";
constexpr std::size_t kOldVersionReadLimit = 64;
// Builds whose version sorts before this (byte-wise) hang when their driver is unloaded.
constexpr char kFirstSafeVersion[] = "00_11";

constexpr unsigned int kKillSettleSeconds = 1;

constexpr char kProcDir[] = "/proc/";
constexpr char kProcessStackFile[] = "/stack";
constexpr int kStackReadAttempts = 3;
constexpr unsigned int kStackReadPauseMs = 100;

// Kernels on which unloading an old build's driver may hang, matched exactly.
constexpr const char* kAffectedKernels[] = {
    "2.6.32-431.23.3.el6.x86_64", "2.6.32-573.22.1.el6.x86_64", "2.6.32-642.6.2.el6.x86_64",
    "2.6.32-642.13.1.el6.x86_64", "2.6.32-696.3.2.el6.x86_64",  "2.6.32-696.6.3.el6.x86_64",
    "2.6.32-696.10.1.el6.x86_64", "2.6.32-696.16.1.el6.x86_64", "2.6.32-754.17.1.el6.x86_64",
    "2.6.32-754.23.1.el6.x86_64",
};

constexpr char kMoreThanTwoText[] = "there are more than 2 ";
constexpr char kStoppingText[] = " is stoping driver";
constexpr char kStillAliveText[] = " is still alive after kill";
constexpr char kOldVersionText[] = "Quorvane version is ";
constexpr char kNoDigestText[] = "get Quorvane md5 fail";
constexpr char kUnknownBuildText[] = "Quorvane md5 is ";
constexpr char kBugKoText[] = "bug ko in 00_11";
constexpr char kLockFailText[] = "lock fail, error is ";

// Empty while the agent's root is unknown, so nothing outside the install directory is read.
std::string OldProgramFile(const char* name)
{
    const std::string installDir = GetSelfGuardInstallDir();
    return installDir.empty() ? std::string() : installDir + name;
}

// A process is the old driver program by the file it runs and the user running it; its name
// only narrows the search.
bool IsOldProgramProcess(zyn::IProcessUtil& processes, int pid)
{
    const std::string program = OldProgramFile(kOldProgramFile);
    return !program.empty() && IsRunByTrustedUser(processes, pid) &&
           processes.IsProcessRunningFile(pid, program);
}

// Every process of the name is asked for, so that others of the name, which count for nothing,
// cannot crowd the old program out of the answer.
std::vector<int> OldProcesses(zyn::IProcessUtil& processes)
{
    std::vector<int> named;
    processes.GetPidsByName(named, kSelfGuardDriverName, INT_MAX, false);
    std::vector<int> old;
    for (const int pid : named) {
        if (IsOldProgramProcess(processes, pid)) {
            old.push_back(pid);
        }
    }
    return old;
}

// The handle is taken once the process was found, and the process checked again while it is
// held: the check is then about the process the handle names, and the signal, sent through the
// handle, never reaches a later process that got the same id.
bool KillOldProcess(zyn::IProcessUtil& processes, int pid)
{
    const int handle = processes.OpenProcessHandle(pid);
    if (handle < 0) {
        return false;
    }
    bool killed = false;
    int error = ESRCH;
    if (IsOldProgramProcess(processes, pid)) {
        killed = processes.SignalProcessHandle(handle, SIGKILL);
        error = errno;
    }
    processes.CloseProcessHandle(handle);
    errno = error;
    return killed;
}

bool IsAffectedKernel(const std::string& release)
{
    for (const char* affected : kAffectedKernels) {
        if (release == affected) {
            return true;
        }
    }
    return false;
}

// Without a worker there is no configuration, and no build counts as known.
bool IsKnownOldBuild(const std::string& digest)
{
    const CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    if (worker == nullptr) {
        return false;
    }
    for (const std::string& known : worker->GetConfig().GetKnownOldDriverMd5()) {
        if (digest == known) {
            return true;
        }
    }
    return false;
}

// The old program's own kernel stack shows it unloading its driver.
bool IsOldProcessUnloading(int pid)
{
    const std::string path = GetSystemRootPath(kProcDir + std::to_string(pid) + kProcessStackFile);
    if (!zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    for (int attempt = 0; attempt < kStackReadAttempts; ++attempt) {
        if (attempt > 0) {
            zyn::CToolUtil::msleep(kStackReadPauseMs);
        }
        std::string stack;
        if (zyn::CFileUtil::ReadFullFile(path, stack, kMaxWholeFileSize) &&
            stack.find(kDriverUnhookKeyword) != std::string::npos) {
            SG_LOG(SG_LOG_ERROR, "Quorvane is uninstalling, stack is %s", stack.c_str());
            return true;
        }
    }
    return false;
}

// After the old program is gone: its driver is unloaded by the program itself, and its files
// go with the install directory. A driver some other program owns is left alone.
SELF_GUARD_ERROR RemoveOldDriver(std::string& errorText)
{
    SetSelfGuardState(SELF_GUARD_STATE_OLD_REMOVED);
    if (GetSelfGuardDriverOwnerPath().find(kSelfGuardDriverName) == std::string::npos) {
        SG_LOG(SG_LOG_INFO, "driver owner is not Quorvane, do not uninstall driver");
        return SELF_GUARD_ERR_SUCCESS;
    }
    const SELF_GUARD_ERROR result = DoUninstallDriverByCmd(errorText);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        return result;
    }
    return RemoveSelfGuardInstallDir(errorText);
}

}  // namespace

SELF_GUARD_ERROR CSelfGuardWorker::UninstallOldQuorvane(std::string& errorText)
{
    SELF_GUARD_ERROR result = CheckUninstalling(errorText);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        return result;
    }
    if (!m_fileLock.TryLock()) {
        errorText = kLockFailText + std::to_string(zyn::CToolUtil::GetLastErrorCode());
        return SELF_GUARD_ERR_LOCK_FAIL;
    }
    result = KillOldQuorvane(errorText);
    if (result == SELF_GUARD_ERR_SUCCESS) {
        result = RemoveOldDriver(errorText);
    }
    m_fileLock.Unlock();
    return result;
}

SELF_GUARD_ERROR KillOldQuorvane(std::string& errorText)
{
    zyn::IProcessUtil* processes = zyn::GetProcessUtil();
    const std::vector<int> pids =
        processes != nullptr ? OldProcesses(*processes) : std::vector<int>();
    if (pids.empty()) {
        SG_LOG(SG_LOG_INFO, "there is no Quorvane");
        return SELF_GUARD_ERR_SUCCESS;
    }
    // Installs wait until the old program is gone.
    SetSelfGuardState(SELF_GUARD_STATE_STOPPING_OLD);
    if (pids.size() > 1) {
        errorText = std::string(kMoreThanTwoText) + kSelfGuardDriverName;
        return SELF_GUARD_ERR_OLD_PROCESS_COUNT;
    }
    // A program already unloading its driver must finish: a kill could leave the unload stuck.
    std::string cmdLine;
    processes->GetProcessCmdLine(cmdLine, pids.front());
    if (cmdLine.find(kStopDriverArgument) != std::string::npos) {
        errorText = std::string(kSelfGuardDriverName) + kStoppingText;
        return SELF_GUARD_ERR_OLD_STOPPING;
    }
    if (!KillOldProcess(*processes, pids.front())) {
        SG_LOG(SG_LOG_ERROR, "kill %s fail, last error is %u", kSelfGuardDriverName,
               static_cast<unsigned int>(zyn::CToolUtil::GetLastErrorCode()));
    }
    zyn::CToolUtil::sleep(kKillSettleSeconds);
    if (!OldProcesses(*processes).empty()) {
        errorText = std::string(kSelfGuardDriverName) + kStillAliveText;
        return SELF_GUARD_ERR_OLD_ALIVE;
    }
    return SELF_GUARD_ERR_SUCCESS;
}

std::string GetQuorvaneVersion()
{
    const std::string path = OldProgramFile(kOldVersionFile);
    if (!zyn::CFileUtil::IsFile(path)) {
        SG_LOG(SG_LOG_INFO, "there is no %s", path.c_str());
        return std::string();
    }
    std::string version;
    if (!zyn::CFileUtil::ReadFullFile(path, version, kOldVersionReadLimit)) {
        SG_LOG(SG_LOG_INFO, "read file fail for %s", path.c_str());
        return std::string();
    }
    return zyn::CStringUtil::stringTrimmed(version);
}

std::string GetQuorvaneMd5()
{
    const std::string path = OldProgramFile(kOldProgramFile);
    if (!zyn::CFileUtil::IsFile(path)) {
        SG_LOG(SG_LOG_INFO, "there is no %s", path.c_str());
        return std::string();
    }
    return GetFileDigestText(path);
}

// A release that cannot be read is treated as an affected one: the safe side.
bool IsUninstallOldQuorvaneBugKo()
{
    std::string release;
    if (OSVersion::GetKernelRelease(release)) {
        if (!IsAffectedKernel(release)) {
            return true;
        }
        SG_LOG(SG_LOG_INFO, "is bug sys %s", release.c_str());
    }
    zyn::IProcessUtil* processes = zyn::GetProcessUtil();
    const std::vector<int> pids =
        processes != nullptr ? OldProcesses(*processes) : std::vector<int>();
    if (pids.size() > 1) {
        SG_LOG(SG_LOG_ERROR, "there are %d Quorvane", static_cast<int>(pids.size()));
        return false;
    }
    if (pids.size() == 1 && IsOldProcessUnloading(pids.front())) {
        return false;
    }
    std::string ignored;
    return IsStackContainDriver(ignored) == SELF_GUARD_ERR_SUCCESS;
}

SELF_GUARD_ERROR CheckOldQuorvane(std::string& errorText)
{
    const std::string version = GetQuorvaneVersion();
    if (!version.empty() && version < kFirstSafeVersion) {
        errorText = kOldVersionText + version;
        return SELF_GUARD_ERR_OLD_VERSION;
    }
    // Without a version only a listed build is known to be one of the safe ones.
    if (version.empty()) {
        const std::string digest = GetQuorvaneMd5();
        if (digest.empty()) {
            errorText = kNoDigestText;
            return SELF_GUARD_ERR_NO_UNINSTALL_APP;
        }
        if (!IsKnownOldBuild(digest)) {
            errorText = kUnknownBuildText + digest;
            return SELF_GUARD_ERR_OLD_VERSION;
        }
    }
    if (!IsUninstallOldQuorvaneBugKo()) {
        errorText = kBugKoText;
        return SELF_GUARD_ERR_BUG_KO;
    }
    return SELF_GUARD_ERR_SUCCESS;
}
