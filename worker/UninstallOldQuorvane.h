#pragma once

#include <string>

#include "state/Export.h"
#include "worker/SelfGuardWorker.h"

// Stops a running old driver program; 0 when none runs or it is gone after the kill.
SG_EXPORT SELF_GUARD_ERROR KillOldQuorvane(std::string& errorText);

// The old program's version text, trimmed; empty when unknown.
SG_EXPORT std::string GetQuorvaneVersion();

// The digest text of the old program file; empty when the file is missing.
SG_EXPORT std::string GetQuorvaneMd5();

// True when unloading the old program's driver cannot hang the kernel now.
SG_EXPORT bool IsUninstallOldQuorvaneBugKo();

// The last step of the pre-removal check, for a driver the old program installed: 0 when it
// may be unloaded, else 116, 131 or 133 with the reason.
SG_EXPORT SELF_GUARD_ERROR CheckOldQuorvane(std::string& errorText);
