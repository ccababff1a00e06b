#include "SelfGuardUtil/SelfGuardUtil.h"

#include <cstddef>
#include <map>
#include <string>

#include "Config.h"
#include "DirUtil.h"
#include "FileUtil.h"
#include "OSInfo.h"
#include "OstrumPathInfo.h"
#include "ProcessUtil.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "kernel/DriverSecGuard.h"
#include "module/SelfGuardState.h"
#include "module/Singleton.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";

constexpr char kServiceProtectFlagFile[] = "/sp";
constexpr char kServiceProtectFlagSet[] = "1";

constexpr char kInstallDirName[] = "/Quorvane";
// The old driver program, in the install directory: a driver whose owner file cannot be read
// is taken to be its.
constexpr char kOldDriverProgramName[] = "/Quorvane";
constexpr char kOwnerFileName[] = "/driver_owner.txt";
constexpr std::size_t kOwnerFileSizeLimit = 4096;

constexpr char kKoDirPrefix[] = "kernel/";
constexpr char kKoFilePrefix[] = "/Quorvane.ko.";
constexpr char kOtherKoSubPathPrefix[] = "kernel/other/Quorvane.ko.";

// The distributions the driver is built for, in the order they are compared, and the name
// their builds are filed under.
struct MainSupportOS {
    const char* name;
    const char* buildName;
};

constexpr MainSupportOS kMainSupportOS[] = {
    {"centos", "centos"},           {"ubuntu", "ubuntu"},       {"nimbolinux", "nimbolinux"},
    {"anolis", "anolis"},           {"rhel", "rhel"},           {"centos_stream", "centos"},
    {"rocky_linux", "rocky_linux"}, {"almalinux", "almalinux"}, {"debian", "debian"},
};

// Kernel modules that hook what the driver hooks, in the order they are looked for.
constexpr const char* kBlackDrivers[] = {"esmfile", "drovix"};
// Words in a process's text that name a product the driver cannot run beside.
constexpr const char* kBlackSoftwareWords[] = {"falcon"};

// The scan pauses before the processes whose count has this bit clear.
constexpr unsigned int kScanPauseBit = 256;
constexpr unsigned int kScanPauseMilliseconds = 10;

// The owner file of an install directory that exists; empty otherwise.
std::string OwnerFileOf(const std::string& installDir)
{
    return zyn::CDirUtil::IsDir(installDir) ? installDir + kOwnerFileName : std::string();
}

// The host's read stops quietly at its limit; one byte more tells an over-size file, whose cut
// text would name some other program.
bool ReadOwnerFile(const std::string& path, std::string& owner)
{
    return zyn::CFileUtil::ReadFullFile(path, owner, kOwnerFileSizeLimit + 1) &&
           owner.size() <= kOwnerFileSizeLimit;
}

bool NamesBlackSoftware(const std::string& loweredText)
{
    for (const char* word : kBlackSoftwareWords) {
        if (loweredText.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool IsAnyDriverRunning()
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    if (driver != nullptr && driver->IsDriverRunning(kSelfGuardDriverName)) {
        return true;
    }
    CSecGuardEbpfMgr* ebpf = CSingleton<CSecGuardEbpfMgr>::GetInstance();
    return ebpf != nullptr && ebpf->IsLoaderRunning();
}

}  // namespace

// ---- Service protection flag file ------------------------------------------------------------

bool IsSetServiceProtectFlag()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    if (pathInfo == nullptr) {
        return false;
    }
    const std::string path = pathInfo->GetOstrumClientPath() + kServiceProtectFlagFile;
    if (!zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    std::string content;
    return zyn::CFileUtil::ReadFullFile(path, content, kMaxWholeFileSize) &&
           content == kServiceProtectFlagSet;
}

bool IsDisableServiceProtect()
{
    if (IsSetServiceProtectFlag()) {
        SG_LOG(SG_LOG_INFO, "sp flag is set");
        return true;
    }
    return IsServiceProtectDisabled();
}

bool DisableServiceProtect()
{
    return true;
}

// ---- Install paths and driver ownership ------------------------------------------------------

bool IsMainSupportOS(std::string& osName)
{
    for (const MainSupportOS& os : kMainSupportOS) {
        if (osName == os.name) {
            osName = os.buildName;
            return true;
        }
    }
    return false;
}

std::string GetKoSubPath(bool useOtherDir)
{
    std::string osName;
    std::string osVersion;
    std::string release;
    if (!zyn::COSInfo::GetLinuxOSInfo(osName, osVersion) || !OSVersion::GetKernelRelease(release)) {
        return std::string();
    }
    if (IsMainSupportOS(osName) && !useOtherDir) {
        return kKoDirPrefix + osName + kKoFilePrefix + release;
    }
    return kOtherKoSubPathPrefix + release;
}

std::string GetSelfGuardInstallDir()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    const std::string root = pathInfo == nullptr ? std::string() : pathInfo->GetOstrumRootPath();
    // Never "/Quorvane": removal deletes the install directory as a whole.
    return root.empty() ? std::string() : root + kInstallDirName;
}

std::string GetDriverPath()
{
    const std::string installDir = GetSelfGuardInstallDir();
    const std::string subPath = GetKoSubPath(false);
    if (subPath.empty()) {
        SG_LOG(SG_LOG_ERROR, "get os info or kernel release fail");
        return std::string();
    }
    return installDir.empty() ? std::string() : installDir + "/" + subPath;
}

std::string GetDriverOwnerFilePath()
{
    return OwnerFileOf(GetSelfGuardInstallDir());
}

std::string GetSelfGuardDriverOwnerPath()
{
    const std::string installDir = GetSelfGuardInstallDir();
    const std::string ownerFile = OwnerFileOf(installDir);
    if (ownerFile.empty()) {
        return std::string();
    }
    std::string owner;
    return ReadOwnerFile(ownerFile, owner) ? owner : installDir + kOldDriverProgramName;
}

bool WriteSelfGuardDriverOwnerPath()
{
    const std::string ownerFile = GetDriverOwnerFilePath();
    if (ownerFile.empty()) {
        return false;
    }
    const std::string executable = zyn::CToolUtil::GetApplicationFilePath();
    if (GetSelfGuardDriverOwnerPath() == executable) {
        return true;
    }
    return zyn::CFileUtil::WriteNewFile(ownerFile, executable, false);
}

bool RemoveSelfGuardDriverOwnerFile()
{
    const std::string ownerFile = GetDriverOwnerFilePath();
    if (!zyn::CFileUtil::IsFile(ownerFile)) {
        return true;
    }
    return zyn::CFileUtil::RemoveFile(ownerFile);
}

// ---- Environment checks ----------------------------------------------------------------------

std::string IsContainBlackDriver()
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    if (driver == nullptr) {
        return std::string();
    }
    for (const char* name : kBlackDrivers) {
        if (driver->IsDriverRunning(name)) {
            return name;
        }
    }
    return std::string();
}

std::string IsContainBlackSoftware()
{
    zyn::IProcessUtil* processUtil = zyn::GetProcessUtil();
    std::map<int, std::string> processes;
    if (processUtil == nullptr || !processUtil->GetProcessList(processes, true, false)) {
        return std::string();
    }
    unsigned int examined = 0;
    for (const auto& process : processes) {
        ++examined;
        if ((examined & kScanPauseBit) == 0) {
            zyn::CToolUtil::msleep(kScanPauseMilliseconds);
        }
        std::string detail;
        std::string lowered;
        // An empty text (a process gone meanwhile) fails the lower-casing as well.
        if (!processUtil->GetProcessDetail(detail, process.first) ||
            !zyn::CStringUtil::ToLower(detail, lowered)) {
            continue;
        }
        if (NamesBlackSoftware(lowered)) {
            SG_LOG(SG_LOG_ERROR, "find black process %s", detail.c_str());
            return lowered;
        }
    }
    return std::string();
}

void UpdateSelfGuardVersion()
{
    if (!IsAnyDriverRunning()) {
        return;
    }
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->SetSelfGuardVersion(kSelfGuardDriverVersion);
    }
}
