#pragma once

#include <string>

#include "EmulatedDriver.h"
#include "SelfGuardUtil/KernelCalls.h"

namespace sgfuzz {

// The system root of one input, with the emulated Quorvane driver behind the kernel calls. The
// root is the same directory for every input of the process, emptied and made again each time:
// OSTRUM_HOST_ROOT keeps one value (the C library keeps every value ever set in memory) and the
// paths the module meets stay the same from input to input. On the way out the device layer's
// descriptor is closed and the previous kernel calls are back.
class FuzzKernel {
public:
    FuzzKernel();
    ~FuzzKernel();

    FuzzKernel(const FuzzKernel&) = delete;
    FuzzKernel& operator=(const FuzzKernel&) = delete;

    const std::string& Root() const { return m_root; }
    // The fixture path of an absolute system path ("/proc/modules" -> <root>/proc/modules).
    std::string operator/(const std::string& systemPath) const { return m_root + systemPath; }
    void WriteFile(const std::string& systemPath, const std::string& content) const;
    quorvane::CEmulatedDriver& Driver() { return m_driver; }
    // Lists the driver in proc/modules, as its load would.
    void ListDriver() const;

private:
    std::string m_root;
    quorvane::CEmulatedDriver m_driver;
    KernelCalls m_previous;
};

}  // namespace sgfuzz
