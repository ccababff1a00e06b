#pragma once

#include "SelfGuardUtil/FileReadLimit.h"

// ---- Service protection flag file ------------------------------------------------------------

// True when "<agent client path>/sp" is a regular file holding exactly "1"; read on every call.
bool IsSetServiceProtectFlag();

// True when the flag file is set (logged), otherwise the in-memory service-protection switch.
bool IsDisableServiceProtect();

// Reports success to the agent's update program; it changes no state.
bool DisableServiceProtect();
