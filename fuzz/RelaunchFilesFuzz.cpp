// The relaunch files of the agent's client directory, read by the relaunch decision at the
// agent's start and rewritten by the server's configuration messages, which a second decision
// then reads back. The input's sections:
//   0  switches: r the system booted a minute ago (else an hour), s systemd runs, f the disk is
//      full, c a crash dump directory made now, t the clock two days ahead, e an empty shutdown
//      marker where section 5 is empty, d the driver image of this agent's install on disk
//   1  the plugin list, 2 the daily counter, 3 the relaunch switch (stored scrambled, as the
//      module writes them; an empty section leaves the file out)
//   4  the plugin run-time file, 5 the shutdown marker (stored as they are)
//   6  per-plugin counters, one "name value" line each (stored scrambled)
//   7  cur_version beside the plugin program "plugins/probe/probe" (a file nobody may run)
//   8  a T_MSG_RESET_PLUGIN_LAUNCH_COUNT body, 9 a T_MSG_PUSH_CLIENT_CONF body
// The daily counter is raised once per process; the first decision of the process is taken
// before any input, so every input meets it raised.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "relaunch/LaunchPluginAfterReboot.h"
#include "relaunch/LaunchPluginAfterRebootMsgHandler.h"
#include "relaunch/RelaunchFiles.h"

namespace {

enum RelaunchSection {
    SECTION_FLAGS,
    SECTION_PLUGIN_LIST,
    SECTION_DAY_COUNT,
    SECTION_SWITCH,
    SECTION_RUNTIME,
    SECTION_SHUTDOWN,
    SECTION_COUNTERS,
    SECTION_PLUGIN_VERSION,
    SECTION_RESET_MESSAGE,
    SECTION_CLIENT_CONF_MESSAGE,
};

constexpr uint64_t kJustBootedMs = 60000;
constexpr uint64_t kLongUpMs = 3600000;
constexpr time_t kTwoDays = 2 * 86400;
constexpr char kSystemdRunDir[] = "/run/systemd/system";
constexpr char kCrashDumpDir[] = "/var/crash/202401010000";
constexpr char kPluginProgram[] = "plugins/probe/probe";
constexpr char kPluginVersionFile[] = "plugins/probe/cur_version";
// A plugin program's file, readable and never executable.
constexpr mode_t kNotExecutable = 0644;
constexpr char kFirstList[] = R"({"plugins":[{"pluginName":"quorvane","path":"","count":1}]})";

struct ScrambledSection {
    RelaunchSection section;
    const char* file;
};

constexpr ScrambledSection kScrambledSections[] = {
    {SECTION_PLUGIN_LIST, kPluginLaunchConfigFile},
    {SECTION_DAY_COUNT, kPluginLaunchCountForOneDayFile},
    {SECTION_SWITCH, kPluginLaunchSwitchFile},
};

void SetMachine(const std::string& flags, const sgfuzz::AgentScene& scene)
{
    zyn::test::SetOsClock(sgfuzz::HasFlag(flags, 'r') ? kJustBootedMs : kLongUpMs);
    zyn::test::SetDiskFull(sgfuzz::HasFlag(flags, 'f'), true);
    if (sgfuzz::HasFlag(flags, 's')) {
        sgtest::MakeDirs(scene.Root() / kSystemdRunDir);
    }
    if (sgfuzz::HasFlag(flags, 'c')) {
        sgtest::MakeDirs(scene.Root() / kCrashDumpDir);
    }
    if (sgfuzz::HasFlag(flags, 't')) {
        zyn::test::SetCurrentTime(std::time(nullptr) + kTwoDays);
    }
}

void WriteCounters(const std::string& lines, const sgtest::ClientDir& client)
{
    for (const std::string& line : sgfuzz::SplitLines(lines)) {
        const auto counter = sgfuzz::SplitWord(line);
        if (sgfuzz::IsEntryName(counter.first)) {
            sgtest::WriteScrambled(client / counter.first, counter.second);
        }
    }
}

void WriteRelaunchFiles(const std::vector<std::string>& sections, const sgfuzz::AgentScene& scene)
{
    const sgtest::ClientDir& client = scene.Client();
    WriteCounters(sgfuzz::Section(sections, SECTION_COUNTERS), client);
    for (const ScrambledSection& scrambled : kScrambledSections) {
        const std::string text = sgfuzz::Section(sections, scrambled.section);
        if (!text.empty()) {
            sgtest::WriteScrambled(client.Path() + scrambled.file, text);
        }
    }
    const std::string runtime = sgfuzz::Section(sections, SECTION_RUNTIME);
    if (!runtime.empty()) {
        sgtest::WriteFile(client.Path() + kPluginRuntimeFile, runtime);
    }
    const std::string marker = sgfuzz::Section(sections, SECTION_SHUTDOWN);
    if (!marker.empty() || sgfuzz::HasFlag(sgfuzz::Section(sections, SECTION_FLAGS), 'e')) {
        sgtest::WriteFile(client.Path() + kShutdownFlagFile, marker);
    }
}

void MakePluginProgram(const std::string& version, const sgfuzz::AgentScene& scene)
{
    const std::string program = scene.Agent().RootDir() + "/" + kPluginProgram;
    sgtest::WriteFile(program, "probe");
    sgfuzz::Require(::chmod(program.c_str(), kNotExecutable) == 0, "the plugin program's mode");
    if (!version.empty()) {
        sgtest::WriteFile(scene.Agent().RootDir() + "/" + kPluginVersionFile, version);
    }
}

bool DecideRelaunch()
{
    CLaunchPluginAfterReboot relaunch;
    bool rebooted = false;
    return relaunch.IsLaunchedAfterRestart(rebooted);
}

void DeliverConfiguration(const std::vector<std::string>& sections)
{
    const std::string reset = sgfuzz::Section(sections, SECTION_RESET_MESSAGE);
    if (!reset.empty()) {
        CLaunchPluginAfterRebootMsgHandler handler;
        handler.handler(reset);
    }
    const std::string clientConf = sgfuzz::Section(sections, SECTION_CLIENT_CONF_MESSAGE);
    if (!clientConf.empty()) {
        CClientConfMsgForSelfGuardHandler handler;
        handler.handler(clientConf);
    }
}

}  // namespace

// The process's first relaunch raises the daily counter; it comes before every input.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    sgfuzz::AgentScene::Options options;
    options.driverInstalled = true;
    sgfuzz::AgentScene scene(options);
    zyn::test::SetOsClock(kJustBootedMs);
    sgtest::WriteScrambled(scene.Client().Path() + kPluginLaunchConfigFile, kFirstList);
    sgtest::WriteFile(scene.Client().Path() + kShutdownFlagFile, "1");
    sgfuzz::Require(DecideRelaunch(), "the first relaunch of the process launches the driver");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> sections = sgfuzz::SplitSections(data, size);
    const std::string flags = sgfuzz::Section(sections, SECTION_FLAGS);
    sgfuzz::AgentScene::Options options;
    options.driverInstalled = sgfuzz::HasFlag(flags, 'd');
    sgfuzz::AgentScene scene(options);
    sgfuzz::AgentScene::ResetClientMode();
    SetMachine(flags, scene);
    MakePluginProgram(sgfuzz::Section(sections, SECTION_PLUGIN_VERSION), scene);
    WriteRelaunchFiles(sections, scene);
    DecideRelaunch();
    DeliverConfiguration(sections);
    DecideRelaunch();
    return 0;
}
