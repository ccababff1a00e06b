/*
 * Judges whether the loaded driver can be unloaded now and, by searching task stacks, whether an
 * earlier unload is stuck in it. CheckUninstalling takes its checks in order and the first that
 * decides ends it: no running module, conflicting software, a stuck unload, the owner path, then
 * CheckOldQuorvane. The two stack helpers share SearchTaskStack and the unhook keyword;
 * IsStackContainDriver also tells a plain driver stack from a hang.
 */
#include <string>
#include <vector>

#include "SelfGuardUtil/SearchTaskStack.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "install/EnvironmentChecks.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "worker/UninstallOldQuorvane.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "CheckUninstalling";

constexpr char kConflictSoftwareText[] = "conflict software is ";
constexpr char kUninstallingText[] = "driver is uninstalling";
constexpr char kStackInDriverText[] = "there is task stack contain self guard driver";
constexpr char kUnloadHangText[] = "uninstall self guard driver hang";

}  // namespace

// Only a loaded kernel module can hang its unload; an eBPF installation always passes.
SELF_GUARD_ERROR CheckUninstalling(std::string& errorText)
{
    if (!GetDriverSecGuard()->IsDriverRunning(kSelfGuardDriverName)) {
        SG_LOG(SG_LOG_INFO, "self guard driver is not install");
        return SELF_GUARD_ERR_SUCCESS;
    }
    const std::string software = IsContainBlackSoftware();
    if (!software.empty()) {
        errorText = kConflictSoftwareText + software;
        return SELF_GUARD_ERR_CONFLICT;
    }
    // A second unload while one is stuck inside the driver would hang as well.
    if (IsStackContainDriverUninstall()) {
        SG_LOG(SG_LOG_ERROR, "%s", kUninstallingText);
        errorText = kUninstallingText;
        return SELF_GUARD_ERR_UNINSTALL_HANG;
    }
    // The name may stand anywhere in the owner path; a match skips CheckOldQuorvane, which
    // otherwise gives the final answer.
    if (GetSelfGuardDriverOwnerPath().find(kAgentDaemonName) != std::string::npos) {
        SG_LOG(SG_LOG_INFO, "driver owner is Braxell");
        return SELF_GUARD_ERR_SUCCESS;
    }
    return CheckOldQuorvane(errorText);
}

bool IsStackContainDriverUninstall()
{
    std::string stack;
    return SearchTaskStack(std::vector<std::string>{kSelfGuardDriverName, kDriverUnhookKeyword},
                           stack);
}

SELF_GUARD_ERROR IsStackContainDriver(std::string& errorText)
{
    std::string stack;
    if (!SearchTaskStack(kSelfGuardDriverName, stack)) {
        return SELF_GUARD_ERR_SUCCESS;
    }
    // The default for a stack inside the driver; the unhook keyword in that same stack replaces it
    // with the hang text.
    errorText = kStackInDriverText;
    if (stack.find(kDriverUnhookKeyword) == std::string::npos) {
        return SELF_GUARD_ERR_STACK_HAS_DRIVER;
    }
    errorText = kUnloadHangText;
    SG_LOG(SG_LOG_ERROR, "%s", kUnloadHangText);
    return SELF_GUARD_ERR_UNINSTALL_HANG;
}
