/*
 * Decides from the running processes whether protection may be removed. IsTrustUninstall first
 * accepts a parent whose executable lies under the agent's root; otherwise it looks for a running
 * update and for other agent daemons. Nothing is kept between calls, so an answer holds for the
 * moment it was asked.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "OstrumPathInfo.h"
#include "ProcessUtil.h"
#include "StringUtil.h"
#include "module/ModuleSelfGuard.h"
#include "state/Singleton.h"

namespace {

constexpr char kAgentProcess[] = "Braxell";
constexpr char kUpdateProcess[] = "BraxellUpdate";
constexpr int kMaxAgentPids = 10;

// A path lies inside a directory only on whole components: "/opt/ostrum-evil/x" is not inside
// "/opt/ostrum". An unknown (empty) directory holds nothing.
bool IsInsideDir(const std::string& path, std::string dir)
{
    if (dir.empty()) {
        return false;
    }
    // Both "/opt/ostrum" and "/opt/ostrum/" end up as the prefix "/opt/ostrum/".
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    return zyn::CStringUtil::StartWith(path, dir + "/", false);
}

}  // namespace

bool IsTrustUninstallApp()
{
    zyn::IProcessUtil* process = zyn::GetProcessUtil();
    const int parentPid = process->GetCurrentParentPid();
    if (parentPid <= 0) {
        return false;
    }
    std::string executable;
    // A parent whose path cannot be read counts as not trusted.
    if (!process->GetProcessPath(executable, parentPid, true, false) || executable.empty()) {
        return false;
    }
    zyn::COstrumPathInfo* paths = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    if (paths == nullptr) {
        return false;
    }
    return IsInsideDir(zyn::CStringUtil::stringReplace(executable, "\\", "/"),
                       paths->GetOstrumRootPath());
}

bool IsTrustUninstall()
{
    if (IsTrustUninstallApp()) {
        return true;
    }
    zyn::IProcessUtil* process = zyn::GetProcessUtil();
    if (process->IsProcessRunning(kUpdateProcess, false)) {
        return false;
    }
    std::vector<int> agentPids;
    static_cast<void>(process->GetPidsByName(agentPids, kAgentProcess, kMaxAgentPids, false));
    const int self = process->GetCurrentPid();
    // An empty list gives true, as does one holding just this process: {self} passes, {self, 812}
    // does not.
    return std::all_of(agentPids.begin(), agentPids.end(), [self](int pid) { return pid == self; });
}
