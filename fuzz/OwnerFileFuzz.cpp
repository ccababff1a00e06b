// The driver's owner file and a relaunch entry's plugin path, through the install paths and the
// relaunch's path and version checks. The input's sections:
//   0  switches: i the install directory exists, o the owner file exists (section 1), d the driver
//      image for this kernel is on disk, p the plugin program "plugins/probe/probe" exists,
//      v its cur_version exists (section 3)
//   1  the owner file's content, 2 the plugin path a relaunch entry names, 3 the plugin's
//      cur_version, 4 the agent's executable path as the host reports it (the sandbox's when
//      empty; at most a path's length)
// Checked: a plugin's program lies below the agent root, and writing or removing the owner
// file leaves the owner that the next read reports.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "ToolUtil.h"
#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "install/InstallPaths.h"
#include "relaunch/PluginPath.h"

namespace {

enum OwnerSection {
    SECTION_FLAGS,
    SECTION_OWNER,
    SECTION_PLUGIN_PATH,
    SECTION_PLUGIN_VERSION,
    SECTION_EXECUTABLE,
};

constexpr char kPluginProgram[] = "plugins/probe/probe";
constexpr char kPluginVersionFile[] = "plugins/probe/cur_version";
// What the owner file names when it cannot be read: the old driver program.
constexpr char kOldDriverProgram[] = "/Quorvane";
constexpr std::size_t kMaxPathLength = PATH_MAX - 1;

void MakeFiles(const std::vector<std::string>& sections, const sgfuzz::AgentScene& scene)
{
    const std::string flags = sgfuzz::Section(sections, SECTION_FLAGS);
    const sgtest::AgentSandbox& agent = scene.Agent();
    if (sgfuzz::HasFlag(flags, 'i')) {
        sgtest::MakeDirs(agent.InstallDir());
    }
    if (sgfuzz::HasFlag(flags, 'o')) {
        sgtest::WriteFile(agent.OwnerFilePath(), sgfuzz::Section(sections, SECTION_OWNER));
    }
    if (sgfuzz::HasFlag(flags, 'd')) {
        sgtest::WriteFile(agent.DriverPath(), "image");
    }
    if (sgfuzz::HasFlag(flags, 'p')) {
        sgtest::WriteFile(agent.RootDir() + "/" + kPluginProgram, "probe");
    }
    if (sgfuzz::HasFlag(flags, 'v')) {
        sgtest::WriteFile(agent.RootDir() + "/" + kPluginVersionFile,
                          sgfuzz::Section(sections, SECTION_PLUGIN_VERSION));
    }
    const std::string executable = sgfuzz::Section(sections, SECTION_EXECUTABLE);
    if (!executable.empty()) {
        zyn::test::SetApplicationFilePath(executable.substr(0, kMaxPathLength));
    }
}

void CheckPluginPath(const std::string& path, const sgfuzz::AgentScene& scene)
{
    const std::string below = scene.Agent().RootDir() + "/";
    const std::string program = GetAndCheckPluginPath(path, false);
    sgfuzz::Require(program.empty() || program.compare(0, below.size(), below) == 0,
                    "a plugin's program lies below the agent root: " + program);
    GetAndCheckPluginPath(path, true);
    GetPluginVersion(path);
}

void CheckOwnerRoundTrip(const sgfuzz::AgentScene& scene)
{
    GetDriverOwnerFilePath();
    GetSelfGuardDriverOwnerPath();
    if (WriteSelfGuardDriverOwnerPath()) {
        sgfuzz::Require(GetSelfGuardDriverOwnerPath() == zyn::CToolUtil::GetApplicationFilePath(),
                        "the owner written is the owner read");
    }
    if (RemoveSelfGuardDriverOwnerFile() && !GetDriverOwnerFilePath().empty()) {
        sgfuzz::Require(
            GetSelfGuardDriverOwnerPath() == scene.Agent().InstallDir() + kOldDriverProgram,
            "without an owner file the old driver program owns the driver");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> sections = sgfuzz::SplitSections(data, size);
    sgfuzz::AgentScene scene;
    MakeFiles(sections, scene);
    CheckPluginPath(sgfuzz::Section(sections, SECTION_PLUGIN_PATH), scene);
    CheckOwnerRoundTrip(scene);
    return 0;
}
