#pragma once

#include <sys/types.h>

struct utsname;

// The raw kernel calls whose outcome no fixture file can stage. Everything the module asks of
// the driver's device, of module loading and of uname, and the lock file's lock and close, go
// through this one table, so tests can put an emulated driver behind it or stage a race.
struct KernelCalls {
    int (*pfnOpen)(const char* path, int flags);
    int (*pfnClose)(int fd);
    int (*pfnIoctl)(int fd, unsigned long request, unsigned long argument);
    // The raw init_module and delete_module system calls: 0 or -1 with errno.
    long (*pfnInitModule)(const void* image, unsigned long size, const char* parameters);
    long (*pfnDeleteModule)(const char* name, unsigned int flags);
    int (*pfnUname)(struct utsname* name);
    // Apart from the device's close, so an emulated driver never sees the lock file.
    int (*pfnLockf)(int fd, int command, off_t length);
    int (*pfnCloseLockFile)(int fd);
};

const KernelCalls& GetKernelCalls();

// Replaces the table and returns the previous one. Only tests call it, before any thread that
// uses the table runs; the shared library does not export it.
__attribute__((visibility("hidden"))) KernelCalls SetKernelCalls(const KernelCalls& calls);

// The real calls, for a test that wraps only some of them.
__attribute__((visibility("hidden"))) KernelCalls GetRealKernelCalls();
