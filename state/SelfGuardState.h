#pragma once

#include <cstdint>

#include "state/Export.h"

// The protection state the worker sets and the guard thread obeys.
enum SELF_GUARD_STATE : int32_t {
    SELF_GUARD_STATE_ON = 0,            // driver installed, protection on
    SELF_GUARD_STATE_OLD_REMOVED = 1,   // old driver build migrated away, ready for install
    SELF_GUARD_STATE_INIT = 2,          // start-up, migration not done
    SELF_GUARD_STATE_REMOVED = 3,       // driver removed
    SELF_GUARD_STATE_OFF = 4,           // driver installed, protection off
    SELF_GUARD_STATE_REMOVING = 5,      // removal through the uninstall program under way
    SELF_GUARD_STATE_STOPPING_OLD = 6,  // an old driver process is being stopped
};

static_assert(sizeof(SELF_GUARD_STATE) == sizeof(int32_t), "the state is a 32-bit value");
static_assert(SELF_GUARD_STATE_ON == 0 && SELF_GUARD_STATE_OLD_REMOVED == 1 &&
                  SELF_GUARD_STATE_INIT == 2 && SELF_GUARD_STATE_REMOVED == 3 &&
                  SELF_GUARD_STATE_OFF == 4 && SELF_GUARD_STATE_REMOVING == 5 &&
                  SELF_GUARD_STATE_STOPPING_OLD == 6,
              "state values are shared with the driver's users and must never change");

// A driver is installed, with protection on or off: the states that can be switched.
inline bool IsSelfGuardInstalled(SELF_GUARD_STATE state)
{
    return state == SELF_GUARD_STATE_ON || state == SELF_GUARD_STATE_OFF;
}

// Process-wide switches, shared by the delivery, IPC, guard and monitor threads without locks.
SG_EXPORT SELF_GUARD_STATE GetSelfGuardState();
SG_EXPORT void SetSelfGuardState(SELF_GUARD_STATE state);

// The server's on/off switch for protection.
SG_EXPORT bool GetSelfGuardSwitch();
SG_EXPORT void SetSelfGuardSwitch(bool on);

// Old driver builds are gone.
SG_EXPORT bool OldQuorvaneIsUninstall();
SG_EXPORT void SetOldQuorvaneUninstallState(bool removed);

// One-way: once requested, a forced uninstall stays requested for the life of the process.
SG_EXPORT bool IsForceToUninstall();
SG_EXPORT void SetForceToUninstall();

// Service protection switched off in memory; nothing sets it, the flag file is what counts.
SG_EXPORT bool IsServiceProtectDisabled();
