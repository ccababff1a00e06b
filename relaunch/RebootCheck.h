#pragma once

#include "events/SelfGuardErrorType.h"
#include "state/Export.h"

// The whole-system side of the relaunch decision: was the machine just booted, and may
// anything be relaunched after that boot.

// Fewer than five minutes since the operating system booted, by the host's OS clock.
SG_EXPORT bool IsReboot();

// True when the orderly-shutdown marker in the agent's client directory existed; it is
// consumed. `error` tells a marker that was empty or could not be deleted.
SG_EXPORT bool IsShutdownFlagExists(SELF_GUARD_ERROR_TYPE& error);

// The preconditions after a reboot: an intact shutdown marker, or, on a system without
// systemd, a disk that is not full and no kernel panic within a day. Refusals are reported.
SG_EXPORT bool IsLaunchPluginAfterReboot(bool& shutdownFlagFound);
