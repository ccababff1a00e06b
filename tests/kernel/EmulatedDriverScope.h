#pragma once

#include <string>

#include "EmulatedDriver.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "common/Fixture.h"

namespace sgtest {

// The real kernel calls, with the device's and module loading's answered by the emulated driver
// constructed last.
KernelCalls EmulatedKernelCalls();

// A fresh system root with the emulated Quorvane driver behind the kernel-calls table. On the
// way out the device layer's descriptor is closed and the previous table restored, so no
// descriptor or table leaks into the next test of the same process.
class ScopedEmulatedDriver {
public:
    ScopedEmulatedDriver();
    ~ScopedEmulatedDriver();

    ScopedEmulatedDriver(const ScopedEmulatedDriver&) = delete;
    ScopedEmulatedDriver& operator=(const ScopedEmulatedDriver&) = delete;

    quorvane::CEmulatedDriver& Driver() { return m_driver; }
    quorvane::CEmulatedDriver* operator->() { return &m_driver; }
    const HostRoot& Root() const { return m_root; }

    // Lists the driver in proc/modules, as a load by another process would.
    void ListDriver() const;

private:
    HostRoot m_root;
    quorvane::CEmulatedDriver m_driver;
    KernelCalls m_previous;
};

}  // namespace sgtest
