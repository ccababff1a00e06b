#include "relaunch/PluginPath.h"

#include <cstddef>

#include "FileUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "relaunch/AgentPath.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";

constexpr char kCurVersionFile[] = "/cur_version";
constexpr std::size_t kCurVersionReadLimit = 64;
constexpr char kParentDir[] = "..";

// Owner files written on other systems may use "\" between components.
std::string WithForwardSlashes(const std::string& path)
{
    return zyn::CStringUtil::stringReplace(path, "\\", "/");
}

// ".." is refused wherever it stands: below a linked directory it may lead anywhere.
bool StaysBelowAgentRoot(const std::string& path)
{
    if (!path.empty() && path[0] == '/') {
        return false;
    }
    for (const std::string& component : zyn::CStringUtil::StringSplit(path, "/", false)) {
        if (component == kParentDir) {
            return false;
        }
    }
    return true;
}

// Empty while the agent root is unknown: "/" + path would name a file of the host's own.
std::string GetPluginFilePath(const std::string& path)
{
    const std::string root = GetAgentRootPath();
    if (root.empty()) {
        return std::string();
    }
    if (!StaysBelowAgentRoot(path)) {
        SG_LOG(SG_LOG_ERROR, "%s is not a path below the agent root", path.c_str());
        return std::string();
    }
    return root + "/" + path;
}

// Only the agent executable that installed the driver relaunches it.
std::string GetOwnDriverPath()
{
    const std::string owner = WithForwardSlashes(GetSelfGuardDriverOwnerPath());
    const std::string executable = WithForwardSlashes(zyn::CToolUtil::GetApplicationFilePath());
    if (!zyn::CStringUtil::stringEqual(executable, owner, false)) {
        SG_LOG(SG_LOG_ERROR, "driver owner %s is not self", owner.c_str());
        return std::string();
    }
    return GetDriverPath();
}

}  // namespace

std::string GetAndCheckPluginPath(const std::string& path, bool isDriver)
{
    const std::string candidate = isDriver ? GetOwnDriverPath() : GetPluginFilePath(path);
    return !candidate.empty() && zyn::CFileUtil::IsFile(candidate) ? candidate : std::string();
}

std::string GetPluginVersion(const std::string& path)
{
    const std::string program = GetPluginFilePath(path);
    if (program.empty()) {
        return std::string();
    }
    const std::string versionFile = zyn::CToolUtil::GetFileDirPath(program) + kCurVersionFile;
    std::string version;
    // Only a regular file is opened: a fifo in its place would block the guard thread.
    if (!zyn::CFileUtil::IsFile(versionFile) ||
        !zyn::CFileUtil::ReadFullFile(versionFile, version, kCurVersionReadLimit)) {
        return std::string();
    }
    return version;
}

bool IsLaunchPluginAfterBraxellRestart(const std::string& /*pluginName*/,
                                       const std::string& /*path*/, std::string& lockPath)
{
    lockPath.clear();
    return false;
}
