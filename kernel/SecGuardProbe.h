#pragma once

#include <cstdint>
#include <string>

#include "MutexUtil.h"
#include "kernel/DriverSecGuard.h"
#include "state/Export.h"
#include "state/Singleton.h"

// The back-end over the Quorvane loadable kernel module: loads it with init_module, opens its
// device, removes it with delete_module and forwards every other request to the device layer.
// Whether the module is loaded is always read fresh from proc/modules.
class SG_EXPORT CSecGuardProbe : public CSingleton<CSecGuardProbe>, public IDriverSecGuard {
public:
    CSecGuardProbe();
    // Leaves the driver loaded and the device descriptor as it is.
    ~CSecGuardProbe() override;

    bool InstallSecGuardDriver(const std::string& name, const std::string& koPath,
                               std::string& errorText, uint32_t& errorCode,
                               bool useCachedSymbol) override;
    bool UnInstallSecGuardDriver(const std::string& name, std::string& errorText) override;
    bool GetEvent(kernel_event_ex* event, uint32_t& errorCode) override;
    bool SafePathAdd(const std::string& path) override;
    bool SafePathRemove(const std::string& path) override;
    bool SafePathFreeAll() override;
    bool SetStatus(bool enable) override;
    bool SetWorkMode(workmode mode) override;
    // Takes no lock: install and uninstall call it with the mutex held.
    bool IsDriverRunning(const std::string& name) override;
    bool TestDriver() override;

private:
    bool LoadDriverImage(const std::string& koPath, std::string& errorText, uint32_t& errorCode,
                         bool useCachedSymbol);
    bool OpenDevice(std::string& errorText, uint32_t& errorCode);
    bool DeleteDriver(const std::string& name, std::string& errorText);

    // Serialises install and uninstall, sleeps included.
    zyn::CMutexUtil m_mutex;
};
