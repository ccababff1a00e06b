/*
 * Judges the agent's directories by owner and mode when the process runs as root, and does nothing
 * otherwise. The paths are collected first, then examined one by one; the check only reads and
 * reports, it repairs nothing.
 */
#include "install/AgentTreeCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "OstrumPathInfo.h"
#include "events/ErrorReport.h"
#include "install/InstallPaths.h"
#include "state/Singleton.h"

namespace {

constexpr char kBinDirName[] = "/bin";
constexpr uid_t kRootUid = 0;
// Group write counts as much as write for others: mode 0775 is reported, 0755 passes.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kModeTextSize = 8;

std::vector<std::string> AgentTreeDirs()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    if (pathInfo == nullptr) {
        return {};
    }
    const std::string root = pathInfo->GetOstrumRootPath();
    // With an empty root, appending would name the system's own "/bin"; the empty entry is skipped
    // by IsSecureDir instead.
    return {root, root.empty() ? std::string() : root + kBinDirName,
            pathInfo->GetOstrumClientPath(), pathInfo->GetGlobalCfgPath(),
            GetSelfGuardInstallDir()};
}

std::string ModeText(mode_t mode)
{
    char text[kModeTextSize] = {};
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & kPermissionBits));
    return text;
}

// A directory that is missing, or not set, has nothing planted in it yet.
bool IsSecureDir(const std::string& dir)
{
    struct stat info {};
    // stat follows a symbolic link, so the owner and mode judged are those of its target.
    if (dir.empty() || ::stat(dir.c_str(), &info) != 0) {
        return true;
    }
    if (info.st_uid == kRootUid && (info.st_mode & kWritableByOthers) == 0) {
        return true;
    }
    LogAppError("agent directory " + dir + " is not secure: owner " + std::to_string(info.st_uid) +
                ", mode " + ModeText(info.st_mode) +
                "; it must belong to root and be writable by nobody else");
    return false;
}

}  // namespace

bool CheckAgentTree()
{
    if (::geteuid() != kRootUid) {
        return true;
    }
    bool secure = true;
    for (const std::string& dir : AgentTreeDirs()) {
        // The call stands left of && so that it runs even after an earlier directory failed;
        // swapped, the first failure would silence the reports on the rest.
        secure = IsSecureDir(dir) && secure;
    }
    return secure;
}
