/*
 * Builds a temporary agent tree and sets the process-wide paths and host answers that the agent's
 * code asks for, then takes them back on destruction. ScopedWorker adds the worker singleton, so
 * it belongs inside the lifetime of a sandbox.
 */
#include "AgentSandbox.h"

#include <cstdint>

#include "HostTestControl.h"
#include "OstrumPathInfo.h"
#include "state/Singleton.h"
#include "worker/SelfGuardWorker.h"

namespace sgtest {

namespace {

constexpr char kModuleConfig[] = "/conf/self_guard_config";
// 8 GiB; the 64-bit type keeps the shift from overflowing.
constexpr uint64_t kPlentyOfDisk = uint64_t{8} << 30;

}  // namespace

AgentSandbox::AgentSandbox() : m_release(kKernelRelease)
{
    MakeDirs(AppDir());
    MakeDirs(GlobalCfgDir());
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::NewInstance();
    pathInfo->SetOstrumRootPath(RootDir());
    pathInfo->SetGlobalCfgPath(GlobalCfgDir());
    zyn::test::SetApplicationFilePath(ExecutablePath());
    zyn::test::SetOSInfo(kOsName, kOsVersion, true);
    zyn::test::SetDiskFreeSpace(kPlentyOfDisk, true);
}

AgentSandbox::~AgentSandbox()
{
    CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    // Also clears host settings a test changed after the sandbox was built.
    zyn::test::ResetAll();
}

void AgentSandbox::WriteModuleConfig(const std::string& iniText) const
{
    WriteFile(AppDir() + kModuleConfig, iniText);
}

std::string AgentSandbox::KoSubPath() const
{
    return std::string("kernel/") + kOsName + "/Quorvane.ko." + kKernelRelease;
}

ScopedWorker::ScopedWorker() : m_pWorker(CSingleton<CSelfGuardWorker>::NewInstance()) {}

ScopedWorker::~ScopedWorker()
{
    CSingleton<CSelfGuardWorker>::RemoveInstance();
}

}  // namespace sgtest
