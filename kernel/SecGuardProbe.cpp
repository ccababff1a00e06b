#include "kernel/SecGuardProbe.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "FileUtil.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "SelfGuardUtil/ProtectionStatus.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "StringUtil.h"
#include "ThreadUtil.h"
#include "ToolUtil.h"
#include "kernel/DoExecveSymbol.h"

namespace {

constexpr char kLogSource[] = "kernel/SecGuardProbe";

constexpr char kProcModulesPath[] = "/proc/modules";

constexpr int kModuleCallAttempts = 3;
constexpr unsigned int kRetryPauseMilliseconds = 1000;
// Gives the freshly loaded or removed driver time to settle before the caller goes on.
constexpr unsigned int kSettlePauseMilliseconds = 50;

// The driver's parameter text: empty, or "arg_suffix=" and the exec routine's name.
constexpr std::size_t kParameterBufferSize = 1024;
constexpr std::size_t kErrorTextBufferSize = 1024;

// Never wait for users of the module to go away: removal either succeeds now or is retried.
constexpr unsigned int kDeleteModuleFlags = O_NONBLOCK | O_EXCL;
static_assert(kDeleteModuleFlags == 0x880, "delete_module flags the driver is removed with");

constexpr int kNoEventPending = ENOENT;

constexpr char kReadKoFileFailText[] = "read ko file fail";
constexpr char kInitModuleFailText[] = "init module fail, error is ";
constexpr char kOpenDeviceFailText[] = "open device fail, error is ";

__attribute__((format(printf, 1, 2))) std::string FormatErrorText(const char* format, ...)
{
    char buffer[kErrorTextBufferSize] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// The errno of a failed raw module call, read before anything else can change it.
int ModuleCallError(long result)
{
    return result == 0 ? 0 : errno;
}

// Runs an attempt (0 or an errno) up to three times, 1000 ms apart, also after the last
// failure; returns 0 or the error of the last attempt.
template <typename Attempt>
int RetryModuleCall(Attempt attempt)
{
    int error = 0;
    for (int round = 0; round < kModuleCallAttempts; ++round) {
        error = attempt();
        if (error == 0) {
            return 0;
        }
        zyn::CToolUtil::msleep(kRetryPauseMilliseconds);
    }
    return error;
}

// The device layer's unload window for as long as it lives, so that nothing leaves the device
// closed to every command for good.
class CDeviceUnloadWindow {
public:
    CDeviceUnloadWindow() { BeginDeviceUnload(); }
    ~CDeviceUnloadWindow() { EndDeviceUnload(); }

    CDeviceUnloadWindow(const CDeviceUnloadWindow&) = delete;
    CDeviceUnloadWindow& operator=(const CDeviceUnloadWindow&) = delete;
};

// From the close to the last attempt no thread may reopen the device: an open descriptor keeps
// the module in use and every attempt would fail. 0 or the last attempt's errno.
int CloseAndDeleteModule(const std::string& name)
{
    const CDeviceUnloadWindow window;
    return RetryModuleCall([&]() {
        return ModuleCallError(GetKernelCalls().pfnDeleteModule(name.c_str(), kDeleteModuleFlags));
    });
}

}  // namespace

CSecGuardProbe::CSecGuardProbe() = default;

CSecGuardProbe::~CSecGuardProbe() = default;

bool CSecGuardProbe::InstallSecGuardDriver(const std::string& name, const std::string& koPath,
                                           std::string& errorText, uint32_t& errorCode,
                                           bool useCachedSymbol)
{
    errorCode = 0;
    std::lock_guard<zyn::CMutexUtil> guard(m_mutex);
    if (name.empty() || koPath.empty()) {
        return false;
    }
    if (!IsDriverRunning(name) && !LoadDriverImage(koPath, errorText, errorCode, useCachedSymbol)) {
        return false;
    }
    return OpenDevice(errorText, errorCode);
}

bool CSecGuardProbe::LoadDriverImage(const std::string& koPath, std::string& errorText,
                                     uint32_t& errorCode, bool useCachedSymbol)
{
    std::string image;
    if (!zyn::CFileUtil::ReadFullFile(koPath, image, kMaxWholeFileSize)) {
        errorText = kReadKoFileFailText;
        SG_LOG(SG_LOG_SEVERE, "ReadFullFile Fail %s", koPath.c_str());
        return false;
    }
    const int error = RetryModuleCall([&]() {
        char parameters[kParameterBufferSize] = {};
        // Without the cache every attempt scans the symbol table again.
        const std::string symbol = GetDoExecveSymbol(useCachedSymbol);
        SG_LOG(SG_LOG_INFO, "do_execve symbol is %s", symbol.c_str());
        if (!symbol.empty()) {
            std::snprintf(parameters, sizeof parameters, "arg_suffix=%s", symbol.c_str());
        }
        return ModuleCallError(
            GetKernelCalls().pfnInitModule(image.data(), image.size(), parameters));
    });
    if (error == 0) {
        return true;
    }
    errorCode = static_cast<uint32_t>(error);
    SG_LOG(SG_LOG_INFO, "InitModule Fail %u", errorCode);
    errorText = kInitModuleFailText + std::to_string(errorCode);
    return false;
}

bool CSecGuardProbe::OpenDevice(std::string& errorText, uint32_t& errorCode)
{
    if (kguard_init() != 0) {
        const int error = errno;
        errorCode = static_cast<uint32_t>(error);
        errorText = kOpenDeviceFailText + std::to_string(errorCode);
        SG_LOG(SG_LOG_INFO, "open DEVICE Fail %d", error);
        return false;
    }
    zyn::CToolUtil::msleep(kSettlePauseMilliseconds);
    return true;
}

bool CSecGuardProbe::UnInstallSecGuardDriver(const std::string& name, std::string& errorText)
{
    std::lock_guard<zyn::CMutexUtil> guard(m_mutex);
    if (!IsDriverRunning(name)) {
        SG_LOG(SG_LOG_INFO, "UnInstallDriverExists %s", name.c_str());
        return true;
    }
    // The hooks must be gone before the module can be closed and removed.
    if (kguard_uninstall_hook() < 0) {
        errorText = FormatErrorText("Driver uninstall hook failed errno:%d", errno);
        return false;
    }
    return DeleteDriver(name, errorText);
}

bool CSecGuardProbe::DeleteDriver(const std::string& name, std::string& errorText)
{
    const int error = CloseAndDeleteModule(name);
    if (error != 0) {
        errorText = FormatErrorText("Driver delete failed errno:%d", error);
        return false;
    }
    zyn::CToolUtil::msleep(kSettlePauseMilliseconds);
    return true;
}

bool CSecGuardProbe::GetEvent(kernel_event_ex* event, uint32_t& errorCode)
{
    errorCode = 0;
    if (kguard_event_get(event, KERNEL_EVENT_SIZE) >= 0) {
        return true;
    }
    const int error = zyn::CToolUtil::GetLastErrorCode();
    if (error != kNoEventPending) {
        errorCode = static_cast<uint32_t>(error);
    }
    return false;
}

bool CSecGuardProbe::SafePathAdd(const std::string& path)
{
    return kguard_safe_path_add(path.c_str()) >= 0;
}

bool CSecGuardProbe::SafePathRemove(const std::string& path)
{
    return kguard_safe_path_remove(path.c_str()) >= 0;
}

bool CSecGuardProbe::SafePathFreeAll()
{
    return kguard_safe_path_free_all() >= 0;
}

bool CSecGuardProbe::SetStatus(bool enable)
{
    const int result = kguard_set_status(ToProtectionStatus(enable));
    if (result < 0) {
        // Without a device no kernel module is there to switch, as when eBPF protects: the
        // caller turns to that back-end, and only a driver that refuses is a fault.
        SG_LOG(IsDeviceOpen() ? SG_LOG_SEVERE : SG_LOG_INFO, "secguard set state err:%d", result);
        return false;
    }
    return true;
}

bool CSecGuardProbe::SetWorkMode(workmode mode)
{
    return kguard_set_workmode(mode) >= 0;
}

bool CSecGuardProbe::IsDriverRunning(const std::string& name)
{
    if (name.empty()) {
        return false;
    }
    const std::string modulesPath = GetSystemRootPath(kProcModulesPath);
    if (!zyn::CFileUtil::IsFile(modulesPath)) {
        SG_LOG(SG_LOG_INFO, "/proc/modules not exists");
        return false;
    }
    std::vector<std::string> lines;
    if (!zyn::CFileUtil::ReadFileLineToList(modulesPath, lines, kMaxWholeFileSize) ||
        lines.empty()) {
        SG_LOG(SG_LOG_INFO, "/proc/modules ReadFileLineToList Fail");
        return false;
    }
    for (const std::string& line : lines) {
        const std::vector<std::string> fields =
            zyn::CStringUtil::StringSplit(line, kProcFieldSeparator, false);
        if (!fields.empty() && fields.front() == name) {
            return true;
        }
    }
    return false;
}

bool CSecGuardProbe::TestDriver()
{
    const int result = kguard_test(zyn::CThreadUtil::GetCurrentThreadId());
    if (result < 0) {
        SG_LOG(SG_LOG_ERROR, "kguard test fail, return code is %d", result);
        return false;
    }
    return true;
}

IDriverSecGuard* GetDriverSecGuard()
{
    CSecGuardProbe* probe = CSingleton<CSecGuardProbe>::GetInstance();
    return probe != nullptr ? probe : CSingleton<CSecGuardProbe>::NewInstance();
}

void RemoveDriverSecGuard()
{
    CSingleton<CSecGuardProbe>::RemoveInstance();
}
