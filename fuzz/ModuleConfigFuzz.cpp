// The module's INI file and what the operating system tells about itself, through the readers
// the module starts with: the worker's configuration, the driver's download URL and sub-path,
// the supported-system check, and the eBPF back-end's support rule. The input's sections:
//   0  the INI file "conf/self_guard_config" of the application directory (left out when empty)
//   1  the kernel release and 2 the machine, as uname reports them
//   3  "/boot/config-<release>" (left out when empty, or when the release names no file)
//   4  the distribution name the host reports (none when empty)
//   5  switches: b "/sys/kernel/btf/vmlinux" exists, u uname fails

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "SelfGuardUtil/OSVersion.h"
#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "ebpf/EbpfTestSupport.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "install/InstallPaths.h"
#include "worker/SelfGuardWorker.h"

namespace {

enum ConfigSection {
    SECTION_INI,
    SECTION_RELEASE,
    SECTION_MACHINE,
    SECTION_KERNEL_CONFIG,
    SECTION_DISTRIBUTION,
    SECTION_FLAGS,
};

constexpr char kModuleConfigFile[] = "/conf/self_guard_config";
constexpr char kKernelConfigPrefix[] = "config-";
constexpr char kBtfVmlinux[] = "/sys/kernel/btf/vmlinux";
constexpr char kDistributionVersion[] = "22.04";
// What fits the release field of uname besides its terminating NUL.
constexpr std::size_t kUnameFieldText = 64;

void WriteSystemFiles(const std::vector<std::string>& sections, const sgfuzz::AgentScene& scene)
{
    const std::string ini = sgfuzz::Section(sections, SECTION_INI);
    if (!ini.empty()) {
        sgtest::WriteFile(scene.Agent().AppDir() + kModuleConfigFile, ini);
    }
    const std::string kernelConfig = sgfuzz::Section(sections, SECTION_KERNEL_CONFIG);
    const std::string configName =
        kKernelConfigPrefix + sgfuzz::Section(sections, SECTION_RELEASE).substr(0, kUnameFieldText);
    if (!kernelConfig.empty() && sgfuzz::IsEntryName(configName)) {
        sgtest::WriteFile(scene.Root() / ("/boot/" + configName), kernelConfig);
    }
    if (sgfuzz::HasFlag(sgfuzz::Section(sections, SECTION_FLAGS), 'b')) {
        scene.Root().WriteFile(kBtfVmlinux, "BTF");
    }
    const std::string distribution = sgfuzz::Section(sections, SECTION_DISTRIBUTION);
    zyn::test::SetOSInfo(distribution, kDistributionVersion, !distribution.empty());
}

void ReadKernelVersion()
{
    int major = 0;
    int minor = 0;
    std::string text;
    OSVersion::GetKernelVersion(major, minor);
    OSVersion::GetKernelVersion(text);
    OSVersion::GetReviseVersion(text);
}

void ReadDriverPlace(CSelfGuardWorker& worker)
{
    std::string url;
    worker.GetDriverDownloadUrlForLinux(url);
    GetKoSubPath(true);
    GetDriverPath();
    worker.IsSupportSystem();
    GetSysInfoString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> sections = sgfuzz::SplitSections(data, size);
    sgfuzz::AgentScene scene;
    const sgtest::ScopedKernelRelease uname(
        sgfuzz::Section(sections, SECTION_RELEASE),
        !sgfuzz::HasFlag(sgfuzz::Section(sections, SECTION_FLAGS), 'u'),
        sgfuzz::Section(sections, SECTION_MACHINE));
    WriteSystemFiles(sections, scene);
    CSelfGuardWorker& worker = scene.Worker();
    ReadDriverPlace(worker);
    ReadKernelVersion();
    const sgtest::ScopedEbpfMgr ebpf;
    ebpf->Init();
    return 0;
}
