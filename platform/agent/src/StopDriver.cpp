/*
 * Unloads the protection driver and reports through its return code whether the driver is gone.
 */
#include "StopDriver.h"

#include <string>

#include "AgentLog.h"
#include "kernel/DriverSecGuard.h"

namespace agent {

namespace {

constexpr char kLogSource[] = "agent/StopDriver";
constexpr char kDriverName[] = "Quorvane";

}  // namespace

int RunStopDriver()
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    std::string errorText;
    const bool unloaded = driver->UnInstallSecGuardDriver(kDriverName, errorText);
    // This check alone decides the result: a failed unload still counts as success if the driver
    // is not running. The unload's own result only chooses the wording of the error.
    const bool gone = !driver->IsDriverRunning(kDriverName);
    RemoveDriverSecGuard();
    if (!gone) {
        SG_LOG(zyn::ZYN_LOG_ERROR, "driver %s is still loaded: %s", kDriverName,
               unloaded ? "loaded again meanwhile" : errorText.c_str());
        return kDriverStillLoaded;
    }
    SG_LOG(zyn::ZYN_LOG_INFO, "driver %s is not loaded", kDriverName);
    return kDriverGone;
}

}  // namespace agent
