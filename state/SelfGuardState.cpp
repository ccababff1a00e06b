/*
 * Keeps the process-wide protection state in lock-free cells; an accessor makes one relaxed load
 * or exchange on one cell, so a caller that reads two of them gets no consistent pair.
 */
#include "state/SelfGuardState.h"

#include "state/AtomicInt32.h"

namespace {

CAtomicInt32<int> s_nSelfGuardState(SELF_GUARD_STATE_INIT);
CAtomicInt32<bool> s_bSelfGuardSwitch(true);
CAtomicInt32<bool> s_bOldQuorvaneUninstalled(false);
CAtomicInt32<bool> s_bServiceProtectDisabled(false);
CAtomicInt32<bool> s_bForceToUninstall(false);

}  // namespace

SELF_GUARD_STATE GetSelfGuardState()
{
    // The cast needs no range check because SetSelfGuardState, which takes the enum, is the cell's
    // one writer.
    return static_cast<SELF_GUARD_STATE>(s_nSelfGuardState.Get());
}

void SetSelfGuardState(SELF_GUARD_STATE state)
{
    s_nSelfGuardState.Set(state);
}

bool GetSelfGuardSwitch()
{
    return s_bSelfGuardSwitch.Get();
}

void SetSelfGuardSwitch(bool on)
{
    s_bSelfGuardSwitch.Set(on);
}

bool OldQuorvaneIsUninstall()
{
    return s_bOldQuorvaneUninstalled.Get();
}

void SetOldQuorvaneUninstallState(bool removed)
{
    s_bOldQuorvaneUninstalled.Set(removed);
}

bool IsForceToUninstall()
{
    return s_bForceToUninstall.Get();
}

void SetForceToUninstall()
{
    s_bForceToUninstall.Set(true);
}

bool IsServiceProtectDisabled()
{
    return s_bServiceProtectDisabled.Get();
}
