#include "kernel/KGuard.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ProcessUtil.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "SelfGuardUtil/SystemRoot.h"

namespace {

constexpr char kDevicePath[] = "/dev/Quorvane";
// The driver's device as the host's own root shows it from inside a container.
constexpr char kContainerDevicePath[] = "/proc/1/root/dev/Quorvane";
constexpr char kContainerVariable[] = "OSTRUM_CONTAINER";
constexpr char kContainerValue[] = "1";
constexpr char kSystemdText[] = "systemd";
constexpr int kInitPid = 1;

constexpr int kNoDevice = -1;
// Stored instead of a descriptor while the back-end unloads the driver: nobody opens then.
constexpr int kUnloading = -2;
constexpr int kNoDeviceResult = -1;
constexpr int kIoctlFailed = -1;
// What a command meets while the driver is being unloaded: as if its device node were gone.
constexpr int kUnloadingError = ENOENT;

// Built on the caller's stack for each fetch; the driver reads both words from it.
struct kguard_event_fetch {
    uint64_t length;
    uint64_t buffer;
};

static_assert(sizeof(kguard_event_fetch) == 16, "the driver reads a 16-byte fetch record");
static_assert(offsetof(kguard_event_fetch, length) == 0);
static_assert(offsetof(kguard_event_fetch, buffer) == 8);

constexpr unsigned int kDeviceType = 'Z';

constexpr unsigned long KGUARD_CMD_TEST = _IOWR(kDeviceType, 0x6e, uint64_t);
constexpr unsigned long KGUARD_CMD_VERSION = _IOWR(kDeviceType, 0x65, int32_t);
constexpr unsigned long KGUARD_CMD_SET_STATUS = _IOWR(kDeviceType, 0x66, int32_t);
constexpr unsigned long KGUARD_CMD_SET_WORKMODE = _IOWR(kDeviceType, 0x67, workmode);
constexpr unsigned long KGUARD_CMD_SAFE_PATH_ADD = _IOWR(kDeviceType, 0x71, const char*);
constexpr unsigned long KGUARD_CMD_SAFE_PATH_REMOVE = _IOWR(kDeviceType, 0x72, const char*);
constexpr unsigned long KGUARD_CMD_SAFE_PATH_FREE_ALL = _IOWR(kDeviceType, 0x73, int32_t);
constexpr unsigned long KGUARD_CMD_UNINSTALL_HOOK = _IOWR(kDeviceType, 0x75, int32_t);
constexpr unsigned long KGUARD_CMD_EVENT_GET = _IOWR(kDeviceType, 0x76, kguard_event_fetch);

static_assert(KGUARD_CMD_TEST == 0xc0085a6e);
static_assert(KGUARD_CMD_VERSION == 0xc0045a65);
static_assert(KGUARD_CMD_SET_STATUS == 0xc0045a66);
static_assert(KGUARD_CMD_SET_WORKMODE == 0xc0045a67);
static_assert(KGUARD_CMD_SAFE_PATH_ADD == 0xc0085a71);
static_assert(KGUARD_CMD_SAFE_PATH_REMOVE == 0xc0085a72);
static_assert(KGUARD_CMD_SAFE_PATH_FREE_ALL == 0xc0045a73);
static_assert(KGUARD_CMD_UNINSTALL_HOOK == 0xc0045a75);
static_assert(KGUARD_CMD_EVENT_GET == 0xc0105a76);

constexpr unsigned long kNoArgument = 0;

// Shared by every thread without a lock: the kernel allows concurrent ioctls on one descriptor.
// A descriptor, kNoDevice or kUnloading; only a compare-exchange stores a new descriptor.
std::atomic<int> s_nDeviceFd{kNoDevice};

bool IsSystemdContainer()
{
    // Not from an environment the starter of a process with raised privileges chose.
    const char* value = secure_getenv(kContainerVariable);
    if (value == nullptr || std::strcmp(value, kContainerValue) != 0) {
        return false;
    }
    zyn::IProcessUtil* processUtil = zyn::GetProcessUtil();
    std::string text;
    if (processUtil != nullptr) {
        processUtil->GetProcessName(text, kInitPid, false);
    }
    return !text.empty() && text.find(kSystemdText) != std::string::npos;
}

// A 32-bit value travels in the low half of the argument word, as a C caller's int would.
unsigned long DirectValue(int32_t value)
{
    return static_cast<unsigned long>(static_cast<uint32_t>(value));
}

unsigned long AddressOf(const void* pointer)
{
    return reinterpret_cast<unsigned long>(pointer);
}

// Edge: every C entry point opens the device through here, and a C caller must never see an
// exception; building the path is the only step that can throw.
int OpenDevicePath() noexcept
{
    int fd = kNoDevice;
    int openError = 0;
    try {
        const std::string path = get_dev_path_env();
        fd = GetKernelCalls().pfnOpen(path.c_str(), O_RDWR | O_CLOEXEC);
        openError = errno;
    } catch (...) {
        openError = ENOMEM;
    }
    // Callers report open's errno; releasing the path must not have changed it.
    errno = openError;
    return fd;
}

int FailUnloading()
{
    errno = kUnloadingError;
    return kNoDevice;
}

// The stored descriptor, or a new one: of threads opening at once, the first to store its
// descriptor wins and the others close their own. kNoDevice (errno set) when the device
// cannot be opened or is being unloaded.
int AcquireDevice() noexcept
{
    const int stored = s_nDeviceFd.load(std::memory_order_acquire);
    if (stored >= 0) {
        return stored;
    }
    if (stored == kUnloading) {
        return FailUnloading();
    }
    const int opened = OpenDevicePath();
    if (opened < 0) {
        return kNoDevice;
    }
    int expected = kNoDevice;
    if (s_nDeviceFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        return opened;
    }
    GetKernelCalls().pfnClose(opened);
    return expected == kUnloading ? FailUnloading() : expected;
}

// errno still holds the ioctl's error on return, for callers that read the last error.
int SendCommand(unsigned long command, unsigned long argument) noexcept
{
    const int fd = AcquireDevice();
    if (fd < 0) {
        return kNoDeviceResult;
    }
    const int result = GetKernelCalls().pfnIoctl(fd, command, argument);
    return result == kIoctlFailed ? -errno : result;
}

}  // namespace

std::string get_dev_path_env()
{
    return GetSystemRootPath(IsSystemdContainer() ? kContainerDevicePath : kDevicePath);
}

int BeginDeviceUnload() noexcept
{
    const int stored = s_nDeviceFd.exchange(kUnloading, std::memory_order_acq_rel);
    return stored >= 0 ? GetKernelCalls().pfnClose(stored) : kNoDeviceResult;
}

void EndDeviceUnload() noexcept
{
    int expected = kUnloading;
    s_nDeviceFd.compare_exchange_strong(expected, kNoDevice, std::memory_order_acq_rel);
}

bool IsDeviceOpen() noexcept
{
    return s_nDeviceFd.load(std::memory_order_acquire) >= 0;
}

extern "C" {

int kguard_init() noexcept
{
    return AcquireDevice() >= 0 ? 0 : kNoDeviceResult;
}

int kguard_exit() noexcept
{
    // Only a descriptor is taken out; the unload's mark stays.
    int stored = s_nDeviceFd.load(std::memory_order_acquire);
    while (stored >= 0 &&
           !s_nDeviceFd.compare_exchange_weak(stored, kNoDevice, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    }
    return stored >= 0 ? GetKernelCalls().pfnClose(stored) : kNoDeviceResult;
}

int kguard_test(uint64_t value) noexcept
{
    return SendCommand(KGUARD_CMD_TEST, static_cast<unsigned long>(value));
}

int kguard_version() noexcept
{
    return SendCommand(KGUARD_CMD_VERSION, kNoArgument);
}

int kguard_set_status(int status) noexcept
{
    return SendCommand(KGUARD_CMD_SET_STATUS, DirectValue(status));
}

int kguard_set_workmode(workmode mode) noexcept
{
    return SendCommand(KGUARD_CMD_SET_WORKMODE, DirectValue(mode));
}

int kguard_safe_path_add(const char* path) noexcept
{
    return SendCommand(KGUARD_CMD_SAFE_PATH_ADD, AddressOf(path));
}

int kguard_safe_path_remove(const char* path) noexcept
{
    return SendCommand(KGUARD_CMD_SAFE_PATH_REMOVE, AddressOf(path));
}

int kguard_safe_path_free_all() noexcept
{
    return SendCommand(KGUARD_CMD_SAFE_PATH_FREE_ALL, kNoArgument);
}

int kguard_uninstall_hook() noexcept
{
    return SendCommand(KGUARD_CMD_UNINSTALL_HOOK, kNoArgument);
}

int kguard_event_get(void* buffer, uint64_t length) noexcept
{
    const kguard_event_fetch fetch = {length, AddressOf(buffer)};
    return SendCommand(KGUARD_CMD_EVENT_GET, AddressOf(&fetch));
}

}  // extern "C"
