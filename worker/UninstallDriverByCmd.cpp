#include <string>
#include <vector>

#include "ResourceLimitUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"
#include "worker/UninstallProgram.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "UninstallDriverByCmd";

// A second before the first of three checks, and 3 s after each one that still finds the
// module listed: at most 10 s in all.
constexpr unsigned int kFirstCheckDelayMs = 1000;
constexpr int kUnloadChecks = 3;
constexpr unsigned int kUnloadCheckPauseMs = 3000;

constexpr char kNoProgramText[] = "get self guard uninstall app fail";
constexpr char kExecPermissionText[] = "set exec premission fail for self guard uninstall app";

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
SELF_GUARD_ERROR RunUninstallProgram(IDriverSecGuard& driver, const CUninstallProgram& program,
                                     std::string& errorText)
{
    SG_LOG(SG_LOG_INFO, "uninstall driver app is %s", program.Path().c_str());
    if (!program.MakeExecutable()) {
        errorText = kExecPermissionText;
        return SELF_GUARD_ERR_EXEC_PERMISSION;
    }
    if (!ExecuteProcess(program.Fd(), program.Path(), kStopDriverArgument, CgroupTaskFile())) {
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
    SELF_GUARD_ERROR result = SELF_GUARD_ERR_NO_UNINSTALL_APP;
    {
        // A copy made for this removal goes whatever the outcome; an old driver program that
        // is its own uninstall program stays.
        CUninstallProgram program;
        if (!program.Prepare(GetSelfGuardDriverOwnerPath())) {
            errorText = kNoProgramText;
            return result;
        }
        result = RunUninstallProgram(driver, program, errorText);
    }
    if (result == SELF_GUARD_ERR_SUCCESS) {
        SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    }
    return result;
}

bool ExecuteProcess(int programFd, const std::string& program, const std::string& argument,
                    const std::string& cgroupTaskFile)
{
    // The host's start forks twice with every signal blocked, so the program is re-parented at
    // once and the agent's SIGCHLD disposition stays its own; only async-signal-safe calls run
    // before the exec, whose failure comes back as false.
    const std::vector<std::string> arguments = {argument};
    return zyn::CToolUtil::StartProcess(programFd, program, std::string(), arguments, nullptr,
                                        cgroupTaskFile);
}
