/*
 * Decides whether the running kernel can take the eBPF program. GetKernelVersion turns the release
 * string into a comparable number, IsEbpfKernelValid picks the rule for that version, and
 * IsEbpfCoreEnable then looks for BTF support in sysfs and in the boot configuration. The last two
 * work from m_nKernelVersion and m_strKernelRelease, so those must be filled first; a version left
 * at 0 is judged as not supported.
 */
#include <sys/utsname.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileInfo.h"
#include "FileUtil.h"
#include "OSInfo.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "StringUtil.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfMgr";

constexpr char kBtfVmlinuxPath[] = "/sys/kernel/btf/vmlinux";
constexpr char kKernelConfigPrefix[] = "/boot/config-";
constexpr char kBtfConfigLine[] = "CONFIG_DEBUG_INFO_BTF=y";
constexpr char kFtraceConfig[] = "CONFIG_FTRACE=y";
constexpr std::size_t kXanmodConfigLimit = 5242880;
// Releases of these builds are judged by their own rules.
constexpr char kXanmodRelease[] = "xanmod";
constexpr char kVelmorRelease[] = "velmor";

constexpr char kReleasePattern[] = "%u.%u.%u";
constexpr int kReleaseNumbers = 3;
// One byte each for minor and patch, so versions compare as plain numbers: 5.7.0 gives 5 * 65536 +
// 7 * 256 = 0x50700, just above 0x506ff.
constexpr unsigned int kMajorFactor = 65536;
constexpr unsigned int kMinorFactor = 256;
// 5.6.255: from 5.7 on the kernel has what the program needs.
constexpr uint32_t kLastVersionWithoutSupport = 0x506ff;
// RHEL-family 4.18 kernels carry the backports, at any patch level.
constexpr uint32_t kRhelBackportVersion = 0x41200;
constexpr uint32_t kPatchLevelMask = 0xff;
// Compared exactly with the name GetLinuxOSInfo gives, so spelling and case matter here.
constexpr const char* kRhelFamily[] = {"centos", "rhel", "rocky_linux", "almalinux"};

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

std::string KernelConfigPath(const std::string& release)
{
    // The whole release is used, suffix included: 5.10.0-8-amd64 leads to
    // /boot/config-5.10.0-8-amd64 below the system root.
    return GetSystemRootPath(kKernelConfigPrefix + release);
}

bool HasBtfConfigLine(const std::string& configPath)
{
    std::vector<std::string> lines;
    if (!zyn::CFileUtil::ReadFileLineToList(configPath, lines, kMaxWholeFileSize)) {
        return false;
    }
    for (const std::string& line : lines) {
        // The line is compared as a whole, so a commented-out option does not count as set.
        if (zyn::CStringUtil::stringEqual(zyn::CStringUtil::stringTrimmed(line), kBtfConfigLine,
                                          true)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool CSecGuardEbpfMgr::GetKernelVersion(unsigned int& code, std::string& release)
{
    struct utsname name {};
    if (GetKernelCalls().pfnUname(&name) != 0) {
        return false;
    }
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned int patch = 0;
    // All three numbers are required and what follows them is ignored: 5.10.0-8-amd64 gives 5, 10
    // and 0, while 6.1-rc1 yields only two and fails. Both outputs are written only after this
    // check, so a failure leaves the caller's values as they were.
    if (std::sscanf(name.release, kReleasePattern, &major, &minor, &patch) != kReleaseNumbers) {
        return false;
    }
    release = name.release;
    code = major * kMajorFactor + minor * kMinorFactor + patch;
    return true;
}

bool CSecGuardEbpfMgr::IsRhelFamilyOS()
{
    std::string name;
    std::string version;
    if (!zyn::COSInfo::GetLinuxOSInfo(name, version)) {
        return false;
    }
    for (const char* family : kRhelFamily) {
        if (name == family) {
            return true;
        }
    }
    return false;
}

bool CSecGuardEbpfMgr::IsEbpfCoreEnable() const
{
    if (!zyn::CFileUtil::IsFile(GetSystemRootPath(kBtfVmlinuxPath))) {
        SG_LOG(SG_LOG_INFO, "not support ebpf in vmlinux");
        return false;
    }
    const std::string configPath = KernelConfigPath(m_strKernelRelease);
    // With no configuration file to read, these releases are accepted on the BTF file alone; if
    // the file exists, they must pass the same line check as the others.
    if (!zyn::CFileInfo(configPath).exists() && Contains(m_strKernelRelease, kVelmorRelease)) {
        return true;
    }
    if (HasBtfConfigLine(configPath)) {
        return true;
    }
    SG_LOG(SG_LOG_INFO, "not support ebpf in config");
    return false;
}

bool CSecGuardEbpfMgr::IsEbpfKernelValid() const
{
    if (m_nKernelVersion > kLastVersionWithoutSupport) {
        // An extra condition for these releases, not a replacement: one that passes still goes
        // through IsEbpfCoreEnable.
        if (Contains(m_strKernelRelease, kXanmodRelease)) {
            // A missing file reads as empty.
            std::string config;
            zyn::CFileUtil::ReadFullFile(KernelConfigPath(m_strKernelRelease), config,
                                         kXanmodConfigLimit);
            // A file that could not be read therefore also ends in false. The commented form, "#
            // CONFIG_FTRACE is not set", lacks the "=y" and does not match.
            if (!Contains(config, kFtraceConfig)) {
                return false;
            }
        }
        return IsEbpfCoreEnable();
    }
    // Clearing the low byte drops the patch level, so 4.18.0 and 4.18.255 both give 0x41200. The
    // system's name is looked up only for such a kernel.
    if ((m_nKernelVersion & ~kPatchLevelMask) == kRhelBackportVersion && IsRhelFamilyOS()) {
        return IsEbpfCoreEnable();
    }
    return false;
}
