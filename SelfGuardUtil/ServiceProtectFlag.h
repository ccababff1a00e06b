#pragma once

#include "state/Export.h"

// The flag file in the agent's client directory.
inline constexpr char kServiceProtectFlagFile[] = "/sp";

// True when "<agent client path>/sp" is a regular file holding exactly "1"; read on every call.
SG_EXPORT bool IsSetServiceProtectFlag();

// True when the flag file is set (logged), otherwise the in-memory service-protection switch.
SG_EXPORT bool IsDisableServiceProtect();

// Reports success to the agent's update program; it changes no state.
SG_EXPORT bool DisableServiceProtect();
