#include <string>
#include <vector>

#include "FileUtil.h"
#include "ResourceLimitUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "UninstallDriverByCmd";

// The name the agent daemon's uninstall copy takes.
constexpr char kUninstallProgramName[] = "UninstallDriver";

// A second before the first of three checks, and 3 s after each one that still finds the
// module listed: at most 10 s in all.
constexpr unsigned int kFirstCheckDelayMs = 1000;
constexpr int kUnloadChecks = 3;
constexpr unsigned int kUnloadCheckPauseMs = 3000;

constexpr char kNoProgramText[] = "get self guard uninstall app fail";
constexpr char kExecPermissionText[] = "set exec premission fail for self guard uninstall app";

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Empty when the host cannot tell: the program then runs in the agent's own cgroup.
std::string CgroupTaskFile()
{
    std::string taskFile;
    zyn::IResourceLimitUtil* limits = zyn::GetResourceLimitUtil();
    if (limits == nullptr || !limits->GetCgroupPath(taskFile)) {
        SG_LOG(SG_LOG_ERROR, "get cgroup path fail when uninstall self guard");
        taskFile.clear();
    }
    return taskFile;
}

// The first check waits a second, every failed one 3 s more, the last one included.
bool WaitForDriverUnload(IDriverSecGuard& driver)
{
    zyn::CToolUtil::msleep(kFirstCheckDelayMs);
    for (int check = 0; check < kUnloadChecks; ++check) {
        if (!driver.IsDriverRunning(kSelfGuardDriverName)) {
            return true;
        }
        zyn::CToolUtil::msleep(kUnloadCheckPauseMs);
    }
    return false;
}

// Success means only that the module left the module list in time: the program's exit is
// neither waited for nor looked at, so a hang in its unload stays in that process.
SELF_GUARD_ERROR RunUninstallProgram(IDriverSecGuard& driver, const std::string& program,
                                     std::string& errorText)
{
    SG_LOG(SG_LOG_INFO, "uninstall driver app is %s", program.c_str());
    if (!zyn::CFileUtil::SetExecPremission(program)) {
        errorText = kExecPermissionText;
        return SELF_GUARD_ERR_EXEC_PERMISSION;
    }
    if (!ExecuteProcess(program, kStopDriverArgument, CgroupTaskFile())) {
        zyn::CToolUtil::msleep(kFirstCheckDelayMs);
        errorText.clear();
        return SELF_GUARD_ERR_RUN_UNINSTALL_APP;
    }
    if (!WaitForDriverUnload(driver)) {
        errorText.clear();
        return SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL;
    }
    return SELF_GUARD_ERR_SUCCESS;
}

}  // namespace

SELF_GUARD_ERROR DoUninstallDriverByCmd(std::string& errorText)
{
    IDriverSecGuard& driver = *GetDriverSecGuard();
    if (!driver.IsDriverRunning(kSelfGuardDriverName)) {
        SG_LOG(SG_LOG_INFO, "self guard driver is not install");
        SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
        return SELF_GUARD_ERR_SUCCESS;
    }
    SetSelfGuardState(SELF_GUARD_STATE_REMOVING);
    const std::string program = GetDriverUninstallApp();
    if (program.empty() || !zyn::CFileUtil::IsFile(program)) {
        errorText = kNoProgramText;
        return SELF_GUARD_ERR_NO_UNINSTALL_APP;
    }
    const SELF_GUARD_ERROR result = RunUninstallProgram(driver, program, errorText);
    // A copy made for this removal goes whatever the outcome; an old driver program that is
    // its own uninstall program stays.
    if (Contains(program, kUninstallProgramName)) {
        zyn::CFileUtil::RemoveFile(program);
    }
    if (result == SELF_GUARD_ERR_SUCCESS) {
        SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    }
    return result;
}

std::string GetDriverUninstallApp()
{
    const std::string owner = GetSelfGuardDriverOwnerPath();
    if (!Contains(owner, kAgentDaemonName)) {
        return owner;
    }
    const std::string program =
        zyn::CStringUtil::stringReplace(owner, kAgentDaemonName, kUninstallProgramName);
    if (zyn::CFileUtil::IsFile(program) || zyn::CFileUtil::CopyFile(owner, program)) {
        return program;
    }
    SG_LOG(SG_LOG_ERROR, "copy uninstall driver file fail");
    return std::string();
}

bool ExecuteProcess(const std::string& program, const std::string& argument,
                    const std::string& cgroupTaskFile)
{
    // The host's start forks twice with every signal blocked, so the program is re-parented at
    // once and the agent's SIGCHLD disposition stays its own; only async-signal-safe calls run
    // before the exec, whose failure comes back as false.
    const std::vector<std::string> arguments = {argument};
    return zyn::CToolUtil::StartProcess(program, std::string(), arguments, nullptr, cgroupTaskFile);
}
