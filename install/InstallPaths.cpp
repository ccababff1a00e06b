#include "install/InstallPaths.h"

#include <cerrno>
#include <cstddef>
#include <string>

#include "DirUtil.h"
#include "FileUtil.h"
#include "OSInfo.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/AgentTreeFile.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "state/Singleton.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";

constexpr char kInstallDirName[] = "/Quorvane";
constexpr char kInstallDirPart[] = "Quorvane";
// The old driver program, in the install directory: a driver whose owner file cannot be read
// is taken to be its.
constexpr char kOldDriverProgramName[] = "/Quorvane";
constexpr char kOwnerFileName[] = "/driver_owner.txt";
constexpr char kOwnerFileEntry[] = "driver_owner.txt";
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

std::string AgentRootPath()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    return pathInfo == nullptr ? std::string() : pathInfo->GetOstrumRootPath();
}

}  // namespace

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
    const std::string root = AgentRootPath();
    // Never "/Quorvane": removal deletes the install directory as a whole.
    return root.empty() ? std::string() : root + kInstallDirName;
}

CUniqueFd OpenSelfGuardInstallDir(const std::string& relative, bool create)
{
    const std::string root = AgentRootPath();
    if (root.empty()) {
        errno = ENOENT;
        return CUniqueFd();
    }
    const CUniqueFd rootDir = OpenAgentDir(root);
    if (!rootDir.Valid()) {
        return CUniqueFd();
    }
    const std::string below = relative.empty() ? std::string() : "/" + relative;
    return OpenAgentSubDir(rootDir.Get(), kInstallDirPart + below, create);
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
    const CUniqueFd installDir = OpenSelfGuardInstallDir(std::string(), false);
    return installDir.Valid() && ReplaceFileAt(installDir.Get(), kOwnerFileEntry, executable);
}

bool RemoveSelfGuardDriverOwnerFile()
{
    const CUniqueFd installDir = OpenSelfGuardInstallDir(std::string(), false);
    if (!installDir.Valid()) {
        // No install directory, no owner file; one that is a link is not the module's to touch.
        return errno == ENOENT;
    }
    return IsDirectoryAt(installDir.Get(), kOwnerFileEntry) ||
           RemoveFileAt(installDir.Get(), kOwnerFileEntry);
}
