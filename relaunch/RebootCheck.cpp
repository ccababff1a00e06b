#include "relaunch/RebootCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "DirUtil.h"
#include "FileUtil.h"
#include "MtIntf.h"
#include "SelfGuardUtil/AgentTreeFile.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "TickClock.h"
#include "ToolUtil.h"
#include "events/ErrorReport.h"
#include "relaunch/AgentPath.h"
#include "relaunch/GetPanicTime.h"
#include "relaunch/LaunchPluginAfterReboot.h"
#include "relaunch/RelaunchFiles.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";

// An agent started this soon after boot was started by the boot.
constexpr uint64_t kRebootWindowMs = 300000;
constexpr std::size_t kShutdownFlagReadLimit = 32;
// Present only while systemd manages the system.
constexpr char kSystemdRunDir[] = "/run/systemd/system";
constexpr char kUnexpectedShutdownCounter[] = "unexpected_shutdown";

}  // namespace

bool IsReboot()
{
    return zyn::CGetTickClock::GetOsClock() < kRebootWindowMs;
}

bool IsShutdownFlagExists(SELF_GUARD_ERROR_TYPE& error)
{
    error = LAUNCH_ERR_NONE;
    const std::string path = GetAgentClientFilePath(kShutdownFlagFile);
    if (path.empty() || !zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    std::string content;
    // A marker that cannot be read tells no more than an empty one.
    static_cast<void>(zyn::CFileUtil::ReadFullFile(path, content, kShutdownFlagReadLimit));
    if (!RemoveAgentFile(path)) {
        error = LAUNCH_ERR_SHUTDOWN_REMOVE;
    } else if (content.empty()) {
        error = LAUNCH_ERR_SHUTDOWN_EMPTY;
    }
    return true;
}

bool IsLaunchPluginAfterReboot(bool& shutdownFlagFound)
{
    SELF_GUARD_ERROR_TYPE error = LAUNCH_ERR_NONE;
    shutdownFlagFound = IsShutdownFlagExists(error);
    if (shutdownFlagFound) {
        if (error == LAUNCH_ERR_NONE) {
            return true;
        }
        ReportLaunchError(kAllPluginsName, error);
        return false;
    }
    // Under systemd every orderly stop of the agent leaves the marker, so its absence means the
    // machine went down without stopping the agent.
    if (zyn::CDirUtil::IsDir(GetSystemRootPath(kSystemdRunDir))) {
        SG_LOG(SG_LOG_INFO, "unexpected shutdown");
        CMtIntf::AddExceptonInfo(kUnexpectedShutdownCounter, 1, false, true);
        return false;
    }
    bool full = false;
    if (!zyn::CToolUtil::IsDiskFull(full) || full) {
        SG_LOG(SG_LOG_ERROR, "check disk fail or disk is full");
        ReportLaunchError(kAllPluginsName, LAUNCH_ERR_DISK);
        return false;
    }
    return !IsPanicToday();
}
