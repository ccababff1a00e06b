#pragma once

#include <string>

#include "events/SelfGuardErrorType.h"
#include "state/Export.h"

// Error events for the management server, each also written to the host log. Stateless and
// callable from any thread; nothing here fails towards the caller.

// Logs `info` and sends it as one error event of the given sub-type.
SG_EXPORT void ReportErrorEvent(const std::string& subType, const std::string& info);
SG_EXPORT void LogAppError(const std::string& info);
SG_EXPORT void LogDriverError(const std::string& info);
// Reports a relaunch outcome for a plugin name (or "all") and counts it for the monitor.
SG_EXPORT void ReportLaunchError(const std::string& name, SELF_GUARD_ERROR_TYPE type);

// A "QuorvaneAppError" event that tells of a success: logged as the information it is.
void LogAppSuccess(const std::string& info);
// Sends one "QuorvaneAppError" event without a log line, for one whose line was written when
// it happened.
void SendAppError(const std::string& info);
