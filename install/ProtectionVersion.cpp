/*
 * Stamps the driver version into the host's configuration once a live back-end is found, asking
 * the kernel module first and the eBPF loader second.
 */
#include "install/ProtectionVersion.h"

#include "Config.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "install/InstallPaths.h"
#include "kernel/DriverSecGuard.h"
#include "state/Singleton.h"

namespace {

bool IsAnyDriverRunning()
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    // Looks the name up in /proc/modules without opening the device, so a module loaded by an
    // earlier process counts too.
    if (driver != nullptr && driver->IsDriverRunning(kSelfGuardDriverName)) {
        return true;
    }
    CSecGuardEbpfMgr* ebpf = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    return ebpf != nullptr && ebpf->IsLoaderRunning();
}

}  // namespace

void UpdateSelfGuardVersion()
{
    if (!IsAnyDriverRunning()) {
        return;
    }
    CConfig* config = CSingleton<CConfig>::GetInstance();
    // Without a configuration object nothing is recorded, and the caller is not told.
    if (config != nullptr) {
        config->SetSelfGuardVersion(kSelfGuardDriverVersion);
    }
}
