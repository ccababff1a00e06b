#pragma once

#include "SelfGuardUtil/KernelCalls.h"

namespace sgtest {

// Stands between the module and the emulated driver in the kernel-calls table: the next
// set-status command, once armed, reaches the driver and is then held on its way back until
// released, so a test can run another thread of the module inside that window. Made after the
// emulated driver, and before any thread that issues commands runs.
class HeldStatusCommand {
public:
    HeldStatusCommand();
    // Releases a held command first.
    ~HeldStatusCommand();

    HeldStatusCommand(const HeldStatusCommand&) = delete;
    HeldStatusCommand& operator=(const HeldStatusCommand&) = delete;

    void Arm() const;
    // Waits, bounded, until the armed command is held; false when it never came.
    bool WaitHeld() const;
    void Release() const;

private:
    KernelCalls m_previous;
};

}  // namespace sgtest
