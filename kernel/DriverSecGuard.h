#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SelfGuardUtil/FileReadLimit.h"
#include "events/KernelEvent.h"
#include "kernel/KGuard.h"
#include "state/Export.h"

// proc/modules and proc/kallsyms lines are split into fields at single spaces.
inline constexpr char kProcFieldSeparator[] = " ";

// The kernel-module back-end as the rest of the module sees it. Every operation returns true
// on success. The object is never deleted through this interface (RemoveDriverSecGuard owns
// that), so it has no virtual destructor.
class SG_EXPORT IDriverSecGuard {
public:
    virtual bool InstallSecGuardDriver(const std::string& name, const std::string& koPath,
                                       std::string& errorText, uint32_t& errorCode,
                                       bool useCachedSymbol) = 0;
    virtual bool UnInstallSecGuardDriver(const std::string& name, std::string& errorText) = 0;
    // False with code 0 means no event was pending; a non-zero code is the driver's error.
    virtual bool GetEvent(kernel_event_ex* event, uint32_t& errorCode) = 0;
    virtual bool SafePathAdd(const std::string& path) = 0;
    virtual bool SafePathRemove(const std::string& path) = 0;
    virtual bool SafePathFreeAll() = 0;
    virtual bool SetStatus(bool enable) = 0;
    virtual bool SetWorkMode(workmode mode) = 0;
    virtual bool IsDriverRunning(const std::string& name) = 0;
    virtual bool TestDriver() = 0;

protected:
    ~IDriverSecGuard() = default;
};

// The process-wide back-end, created on first use. Allocation failure throws (up to the
// module's edge); the result is never null.
SG_EXPORT IDriverSecGuard* GetDriverSecGuard();
// Drops the back-end's reference; the object goes when none is left. The driver stays loaded.
SG_EXPORT void RemoveDriverSecGuard();
