/*
 * Routes kernel calls through a table of function pointers that starts out with thin wrappers
 * around the real calls. Callers fetch the table by reference and call through it, so a
 * replacement takes effect at the next call.
 */
#include "SelfGuardUtil/KernelCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

int RealOpen(const char* path, int flags)
{
    return ::open(path, flags);
}

int RealClose(int fd)
{
    return ::close(fd);
}

int RealIoctl(int fd, unsigned long request, unsigned long argument)
{
    return ::ioctl(fd, request, argument);
}

long RealInitModule(const void* image, unsigned long size, const char* parameters)
{
    return ::syscall(SYS_init_module, image, size, parameters);
}

long RealDeleteModule(const char* name, unsigned int flags)
{
    return ::syscall(SYS_delete_module, name, flags);
}

int RealUname(struct utsname* name)
{
    return ::uname(name);
}

int RealLockf(int fd, int command, off_t length)
{
    return ::lockf(fd, command, length);
}

// Filled by position, so the order must follow the struct. RealClose stands twice, for the device
// and for the lock file.
constexpr KernelCalls kRealKernelCalls = {
    RealOpen,         RealClose, RealIoctl, RealInitModule,
    RealDeleteModule, RealUname, RealLockf, RealClose,
};

// Shared by the whole process and read without a lock.
KernelCalls s_kernelCalls = kRealKernelCalls;

}  // namespace

static_assert(SYS_init_module == 175 && SYS_delete_module == 176,
              "module loading uses the x86-64 system call numbers");

const KernelCalls& GetKernelCalls()
{
    return s_kernelCalls;
}

KernelCalls SetKernelCalls(const KernelCalls& calls)
{
    // Copied before the overwrite, so the caller can hand it back to restore the old table.
    const KernelCalls previous = s_kernelCalls;
    s_kernelCalls = calls;
    return previous;
}

KernelCalls GetRealKernelCalls()
{
    return kRealKernelCalls;
}
