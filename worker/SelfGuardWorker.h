#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "MutexUtil.h"
#include "SelfGuardUtil/FileLock.h"
#include "SelfGuardUtil/SelfGuardConfig.h"
#include "state/Export.h"
#include "state/Singleton.h"

class CDriverImage;

// Result of every install, enable and removal operation; 0 is success and 136 success through
// the eBPF back-end. Task results carry the negated number, so the values never change.
enum SELF_GUARD_ERROR : int32_t {
    SELF_GUARD_ERR_SUCCESS = 0,
    SELF_GUARD_ERR_UNSUPPORTED_OS = 2,
    SELF_GUARD_ERR_LOCK_FAIL = 3,
    SELF_GUARD_ERR_DISK_FULL = 4,
    SELF_GUARD_ERR_DOWNLOAD_FAIL = 5,
    SELF_GUARD_ERR_CONFLICT = 6,
    SELF_GUARD_ERR_LOAD_DRIVER_FAIL = 8,
    SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL = 9,
    SELF_GUARD_ERR_EBPF_INSTEAD = 10,
    SELF_GUARD_ERR_UNKNOWN = 100,
    SELF_GUARD_ERR_UNSUPPORTED_CMD = 101,
    SELF_GUARD_ERR_SET_WORK_MODE = 105,
    SELF_GUARD_ERR_ADD_SAFE_PATH = 106,
    SELF_GUARD_ERR_OLD_PROCESS_COUNT = 110,
    SELF_GUARD_ERR_OLD_STOPPING = 111,
    SELF_GUARD_ERR_OLD_ALIVE = 112,
    SELF_GUARD_ERR_MAKE_DIR = 113,
    SELF_GUARD_ERR_REMOVE_DIR = 114,
    SELF_GUARD_ERR_NO_UNINSTALL_APP = 116,
    SELF_GUARD_ERR_RUN_UNINSTALL_APP = 117,
    SELF_GUARD_ERR_STATE = 118,
    SELF_GUARD_ERR_OS_INFO = 121,
    SELF_GUARD_ERR_REMOVE_OLD_FILE = 123,
    SELF_GUARD_ERR_WRITE_OWNER = 125,
    SELF_GUARD_ERR_REMOVE_OWNER = 126,
    SELF_GUARD_ERR_STACK_HAS_DRIVER = 127,
    SELF_GUARD_ERR_UNINSTALL_HANG = 128,
    SELF_GUARD_ERR_EXEC_PERMISSION = 129,
    SELF_GUARD_ERR_TASK_FULL = 130,
    SELF_GUARD_ERR_OLD_VERSION = 131,
    SELF_GUARD_ERR_BUG_KO = 133,
    SELF_GUARD_ERR_ENABLE = 134,
    SELF_GUARD_ERR_EBPF = 136,
    SELF_GUARD_ERR_EBPF_INSTALL = 137,
    SELF_GUARD_ERR_EBPF_ENABLE = 138,
    SELF_GUARD_ERR_EBPF_SAFE_PATH = 139,
};

namespace self_guard_error_detail {

struct WireNumber {
    SELF_GUARD_ERROR code;
    int32_t number;
};

// The numbers the server knows, one row per code.
inline constexpr WireNumber kWireNumbers[] = {
    {SELF_GUARD_ERR_SUCCESS, 0},
    {SELF_GUARD_ERR_UNSUPPORTED_OS, 2},
    {SELF_GUARD_ERR_LOCK_FAIL, 3},
    {SELF_GUARD_ERR_DISK_FULL, 4},
    {SELF_GUARD_ERR_DOWNLOAD_FAIL, 5},
    {SELF_GUARD_ERR_CONFLICT, 6},
    {SELF_GUARD_ERR_LOAD_DRIVER_FAIL, 8},
    {SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL, 9},
    {SELF_GUARD_ERR_EBPF_INSTEAD, 10},
    {SELF_GUARD_ERR_UNKNOWN, 100},
    {SELF_GUARD_ERR_UNSUPPORTED_CMD, 101},
    {SELF_GUARD_ERR_SET_WORK_MODE, 105},
    {SELF_GUARD_ERR_ADD_SAFE_PATH, 106},
    {SELF_GUARD_ERR_OLD_PROCESS_COUNT, 110},
    {SELF_GUARD_ERR_OLD_STOPPING, 111},
    {SELF_GUARD_ERR_OLD_ALIVE, 112},
    {SELF_GUARD_ERR_MAKE_DIR, 113},
    {SELF_GUARD_ERR_REMOVE_DIR, 114},
    {SELF_GUARD_ERR_NO_UNINSTALL_APP, 116},
    {SELF_GUARD_ERR_RUN_UNINSTALL_APP, 117},
    {SELF_GUARD_ERR_STATE, 118},
    {SELF_GUARD_ERR_OS_INFO, 121},
    {SELF_GUARD_ERR_REMOVE_OLD_FILE, 123},
    {SELF_GUARD_ERR_WRITE_OWNER, 125},
    {SELF_GUARD_ERR_REMOVE_OWNER, 126},
    {SELF_GUARD_ERR_STACK_HAS_DRIVER, 127},
    {SELF_GUARD_ERR_UNINSTALL_HANG, 128},
    {SELF_GUARD_ERR_EXEC_PERMISSION, 129},
    {SELF_GUARD_ERR_TASK_FULL, 130},
    {SELF_GUARD_ERR_OLD_VERSION, 131},
    {SELF_GUARD_ERR_BUG_KO, 133},
    {SELF_GUARD_ERR_ENABLE, 134},
    {SELF_GUARD_ERR_EBPF, 136},
    {SELF_GUARD_ERR_EBPF_INSTALL, 137},
    {SELF_GUARD_ERR_EBPF_ENABLE, 138},
    {SELF_GUARD_ERR_EBPF_SAFE_PATH, 139},
};

constexpr bool WireNumbersHold()
{
    for (const WireNumber& row : kWireNumbers) {
        if (static_cast<int32_t>(row.code) != row.number) {
            return false;
        }
    }
    return true;
}

}  // namespace self_guard_error_detail

static_assert(sizeof(SELF_GUARD_ERROR) == sizeof(int32_t), "the error code is a 32-bit value");
static_assert(self_guard_error_detail::WireNumbersHold(),
              "error numbers are the server's and must never change");

// One server task waiting for the guard thread.
struct SelfGuardRtapMessageInfo {
    // "install" only: the task's kernelGray parameter.
    bool kernelGray = false;
    std::string taskId;
    std::string cmdIdx;
    // "install", "uninstall" or "force_uninstall".
    std::string cmdType;
};

// The process-wide object that changes the protection driver: installs and removes it, switches
// protection on and off, and runs the server's install and remove tasks on the guard thread.
class SG_EXPORT CSelfGuardWorker : public CSingleton<CSelfGuardWorker> {
public:
    CSelfGuardWorker();
    ~CSelfGuardWorker() override;

    // Queues the task, or answers it at once with 130 when nine are waiting.
    void PushMessage(const SelfGuardRtapMessageInfo& task);
    // Takes the oldest task; false when none waits.
    bool PopMessage(SelfGuardRtapMessageInfo& task);
    std::size_t GetMessageCount();
    // Runs every queued task in order and answers each.
    void HandleMessage();

    // State 4 -> 0 and 0 -> 4 through the kernel module, else through eBPF; true when the
    // protection ends up as asked.
    bool EnableSelfGuard();
    bool DisableSelfGuard();

    // Installation.
    SELF_GUARD_ERROR InstallSelfGuard(std::string& errorText, bool useCachedSymbol);
    bool IsInstall(SELF_GUARD_ERROR& error, std::string& errorText);
    bool IsSupportSystem();
    SELF_GUARD_ERROR DoStartDriver(std::string& errorText);
    SELF_GUARD_ERROR StartLoader(std::string& errorText);

    // The kernel-module image for the running kernel.
    SELF_GUARD_ERROR GetDriverDownloadUrlForLinux(std::string& url);
    SELF_GUARD_ERROR IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText);
    // 0 when a current image is on disk; 136 when the server has none and eBPF is to be used.
    SELF_GUARD_ERROR PrepareSelfGuardDriverBin(std::string& errorText);
    // The same, also handing out the image on disk as it was verified, for the load: held by
    // `image` when the file is current (needUpdate false, or 0 from the preparation).
    SELF_GUARD_ERROR IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText,
                                           CDriverImage& image);
    SELF_GUARD_ERROR PrepareSelfGuardDriverBin(std::string& errorText, CDriverImage& image);

    // Removal.
    SELF_GUARD_ERROR UninstallSelfGuard(std::string& errorText, bool force);
    SELF_GUARD_ERROR DoUninstallSelfGuardDriver(std::string& errorText, bool force, bool checkHang);
    SELF_GUARD_ERROR DoUninstallSelfDriver(std::string& errorText);

    // Migration away from the old driver program.
    SELF_GUARD_ERROR UninstallOldQuorvane(std::string& errorText);

    // The module configuration, loaded once at construction.
    const CSelfGuardConfig& GetConfig() const { return m_config; }

    // An install's hold of the file lock. A direct removal that the lock refuses meanwhile, on
    // another thread of the agent, is carried out by the install before it lets go, so that a
    // removal asked for during an install is never undone by it.
    bool BeginInstallLock();
    void EndInstallLock();

private:
    // The public check, also handing out the server's digest text to verify a download with.
    SELF_GUARD_ERROR IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText,
                                           std::string& serverDigest, CDriverImage& image);
    SELF_GUARD_ERROR ReplaceDriverBin(const std::string& driverPath,
                                      const std::string& serverDigest, std::string& errorText,
                                      CDriverImage& image);

    // The file lock for a direct removal; refused while an install of this process holds it,
    // the removal is left to that install.
    bool TakeRemovalLock();

    CFileLock m_fileLock;
    zyn::CMutexUtil m_stateMutex;
    // Guards the two flags below, and makes taking or letting go of the install's file lock
    // one step with them; never held across a removal.
    zyn::CMutexUtil m_removalMutex;
    bool m_bInstalling;
    bool m_bRemovalRequested;
    zyn::CMutexUtil m_taskMutex;
    CSelfGuardConfig m_config;
    // Guarded by m_taskMutex; at most nine tasks.
    std::list<SelfGuardRtapMessageInfo> m_taskList;
};

// Builds the task result and sends it to the server; a failed send goes unnoticed.
SG_EXPORT void ReportTaskMsg(const std::string& taskId, const std::string& cmdIdx,
                             const std::string& cmdType, SELF_GUARD_ERROR error,
                             const std::string& errorText);

// ",x86," + OS name + "," + kernel release; empty when either is unknown.
SG_EXPORT std::string GetSysInfoString();

// The install's code for a failed module load: EBUSY is a conflicting driver in the way (6),
// any other error number a load failure (8).
SG_EXPORT SELF_GUARD_ERROR InstallDriverLastErrorToSelfGuardError(unsigned int errorCode);

// True when more than minFreeMiB MiB are free on the file system the driver image is written to
// (the install directory, or its nearest existing ancestor), or when that is unknown.
SG_EXPORT bool CheckDiskSize(unsigned long minFreeMiB);
