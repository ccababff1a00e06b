// The emulated driver behind the kernel calls of every process of a sandbox: loaded with
// LD_PRELOAD into processes whose OSTRUM_HOST_ROOT names the sandbox's system root, it answers
// open, close and ioctl of the device path, the init_module and delete_module system calls and
// the kernel release of uname from the sandbox's shared driver. Everything else passes through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SharedDriver.h"

namespace {

constexpr char kHostRootVariable[] = "OSTRUM_HOST_ROOT";
constexpr int kTrackedFds = 1024;
constexpr int kBitsPerWord = 64;
constexpr int kCreatingFlags = O_CREAT | O_TMPFILE;

using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);
using CloseCall = int (*)(int);
using IoctlCall = int (*)(int, unsigned long, ...);
using SyscallCall = long (*)(long, ...);
using UnameCall = int (*)(struct utsname*);

template <typename Call>
Call Next(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// The sandbox's root without trailing slashes; "" outside a sandbox (and for "/", whose
// /run the emulator must never write to).
const std::string& SandboxRoot()
{
    static const std::string s_root = [] {
        const char* value = std::getenv(kHostRootVariable);
        std::string root = value != nullptr ? value : "";
        while (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        return root;
    }();
    return s_root;
}

// Built without opening anything, so a call that arrives while it is being built cannot
// come back into it.
quorvane::CSharedDriver* Driver()
{
    static quorvane::CSharedDriver* s_pDriver =
        SandboxRoot().empty() ? nullptr : new quorvane::CSharedDriver(SandboxRoot());
    return s_pDriver;
}

// Which descriptors of this process are the device's; read on every close, without a lock.
std::atomic<uint64_t> s_deviceFds[kTrackedFds / kBitsPerWord];

std::atomic<uint64_t>& WordOf(int fd)
{
    return s_deviceFds[fd / kBitsPerWord];
}

uint64_t BitOf(int fd)
{
    return uint64_t{1} << (fd % kBitsPerWord);
}

bool IsDeviceFd(int fd)
{
    return fd >= 0 && fd < kTrackedFds && (WordOf(fd).load() & BitOf(fd)) != 0;
}

bool IsDevicePath(const char* path)
{
    quorvane::CSharedDriver* driver = Driver();
    return driver != nullptr && driver->IsDevicePath(path);
}

int OpenDevice(const char* path, int flags)
{
    quorvane::CSharedDriver& driver = *Driver();
    const int fd = driver.Open(path, flags);
    if (fd < 0 || fd < kTrackedFds) {
        if (fd >= 0) {
            WordOf(fd).fetch_or(BitOf(fd));
        }
        return fd;
    }
    driver.Close(fd);
    errno = EMFILE;
    return -1;
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & kCreatingFlags) != 0 ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
}

// Edge: the interposed calls are called by C code; nothing may escape into it. A failure of
// the emulator is the call's failure.
template <typename Body>
auto Guarded(Body body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        errno = EIO;
        return -1;
    }
}

int OpenOrPass(const char* path, int flags, va_list args, OpenCall real)
{
    const mode_t mode = ModeOf(flags, args);
    return IsDevicePath(path) ? Guarded([&] { return OpenDevice(path, flags); })
                              : real(path, flags, mode);
}

int OpenAtOrPass(int dirfd, const char* path, int flags, va_list args, OpenAtCall real)
{
    const mode_t mode = ModeOf(flags, args);
    return IsDevicePath(path) ? Guarded([&] { return OpenDevice(path, flags); })
                              : real(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static const OpenCall s_real = Next<OpenCall>("open");
    va_list args;
    va_start(args, flags);
    const int result = OpenOrPass(path, flags, args, s_real);
    va_end(args);
    return result;
}

int open64(const char* path, int flags, ...)
{
    static const OpenCall s_real = Next<OpenCall>("open64");
    va_list args;
    va_start(args, flags);
    const int result = OpenOrPass(path, flags, args, s_real);
    va_end(args);
    return result;
}

// What fortified callers use for an open without a mode.
int __open_2(const char* path, int flags)
{
    static const OpenCall s_real = Next<OpenCall>("open");
    return IsDevicePath(path) ? Guarded([&] { return OpenDevice(path, flags); })
                              : s_real(path, flags);
}

int __open64_2(const char* path, int flags)
{
    static const OpenCall s_real = Next<OpenCall>("open64");
    return IsDevicePath(path) ? Guarded([&] { return OpenDevice(path, flags); })
                              : s_real(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static const OpenAtCall s_real = Next<OpenAtCall>("openat");
    va_list args;
    va_start(args, flags);
    const int result = OpenAtOrPass(dirfd, path, flags, args, s_real);
    va_end(args);
    return result;
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    static const OpenAtCall s_real = Next<OpenAtCall>("openat64");
    va_list args;
    va_start(args, flags);
    const int result = OpenAtOrPass(dirfd, path, flags, args, s_real);
    va_end(args);
    return result;
}

int close(int fd)
{
    static const CloseCall s_real = Next<CloseCall>("close");
    if (!IsDeviceFd(fd)) {
        return s_real(fd);
    }
    WordOf(fd).fetch_and(~BitOf(fd));
    const int result = Guarded([&] { return Driver()->Close(fd); });
    // A child inherits the descriptor but the driver knows it as its parent's.
    return result == 0 || errno != EBADF ? result : s_real(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    static const IoctlCall s_real = Next<IoctlCall>("ioctl");
    va_list args;
    va_start(args, request);
    const unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    return IsDeviceFd(fd) ? Guarded([&] { return Driver()->Ioctl(fd, request, argument); })
                          : s_real(fd, request, argument);
}

// The x86-64 system call convention passes up to six words; the wrapper forwards all six
// whatever the call takes, as the C library's own does.
long syscall(long number, ...) noexcept
{
    static const SyscallCall s_real = Next<SyscallCall>("syscall");
    va_list args;
    va_start(args, number);
    long word[6];
    for (long& value : word) {
        value = va_arg(args, long);
    }
    va_end(args);
    quorvane::CSharedDriver* driver = Driver();
    if (driver != nullptr && number == SYS_init_module) {
        return Guarded([&] {
            return driver->InitModule(reinterpret_cast<const void*>(word[0]),
                                      static_cast<unsigned long>(word[1]),
                                      reinterpret_cast<const char*>(word[2]));
        });
    }
    if (driver != nullptr && number == SYS_delete_module) {
        return Guarded([&] {
            return driver->DeleteModule(reinterpret_cast<const char*>(word[0]),
                                        static_cast<unsigned int>(word[1]));
        });
    }
    return s_real(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

int uname(struct utsname* name) noexcept
{
    static const UnameCall s_real = Next<UnameCall>("uname");
    const int result = s_real(name);
    quorvane::CSharedDriver* driver = Driver();
    if (result != 0 || driver == nullptr) {
        return result;
    }
    const int kept = errno;
    // The machine's release stands when the sandbox's cannot be read.
    static_cast<void>(Guarded([&] {
        const std::string release = driver->Release();
        if (!release.empty()) {
            std::strncpy(name->release, release.c_str(), sizeof name->release - 1);
            name->release[sizeof name->release - 1] = '\0';
        }
        return 0;
    }));
    errno = kept;
    return result;
}

}  // extern "C"
