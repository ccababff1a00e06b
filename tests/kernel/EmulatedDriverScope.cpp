/*
 * Puts the emulated driver's functions into the kernel-calls table while a scope object lives,
 * then restores the table that was there before.
 */
#include "EmulatedDriverScope.h"

#include "kernel/KGuard.h"

namespace sgtest {

KernelCalls EmulatedKernelCalls()
{
    KernelCalls calls = GetRealKernelCalls();
    calls.pfnOpen = &quorvane::CEmulatedDriver::Open;
    calls.pfnClose = &quorvane::CEmulatedDriver::Close;
    calls.pfnIoctl = &quorvane::CEmulatedDriver::Ioctl;
    calls.pfnInitModule = &quorvane::CEmulatedDriver::InitModule;
    calls.pfnDeleteModule = &quorvane::CEmulatedDriver::DeleteModule;
    return calls;
}

ScopedEmulatedDriver::ScopedEmulatedDriver()
    : m_root(), m_driver(m_root.Path()), m_previous(SetKernelCalls(EmulatedKernelCalls()))
{
}

ScopedEmulatedDriver::~ScopedEmulatedDriver()
{
    // Must run while the emulated table is still set, so that the descriptor is closed by the
    // driver that opened it.
    kguard_exit();
    SetKernelCalls(m_previous);
}

void ScopedEmulatedDriver::ListDriver() const
{
    m_root.WriteFile(quorvane::kModulesPath, std::string(quorvane::kModuleLine) + "\n");
}

}  // namespace sgtest
