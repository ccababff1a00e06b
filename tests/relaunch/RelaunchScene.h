#pragma once

#include <map>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "RelaunchFixture.h"
#include "common/Fixture.h"
#include "relaunch/PluginLaunchConfig.h"

namespace sgtest {

// A machine for the relaunch decision, made afresh for each case: a system root (systemd,
// crash dumps), an agent root below a scratch directory (so that an "outside" exists beside
// it), the agent's client directory, the host's configuration with the agent version, and
// captures of the log and the host's sleeps. Everything the host was told is reset when it goes.
class RelaunchScene {
public:
    static constexpr const char* kAgentVersion = "3.2.1";

    RelaunchScene();
    ~RelaunchScene();

    RelaunchScene(const RelaunchScene&) = delete;
    RelaunchScene& operator=(const RelaunchScene&) = delete;

    const ClientDir& Client() const { return m_client; }
    const AgentRoot& Root() const { return m_root; }
    // A place beside the agent root, reached from it as "../outside/...".
    std::string Outside(const std::string& relative) const;
    const zyn::CLogCapture& Log() const { return m_log; }
    const zyn::test::CSleepRecorder& Sleeps() const { return m_sleeps; }

    // Uptime well inside or well past the first five minutes after boot.
    void SetBooted(bool booted) const;
    void WriteShutdownMarker(const std::string& content) const;
    void SetSystemd() const;
    // A crash dump directory made now, with the host's clock just after it.
    void AddRecentPanic() const;

    // Paths may name the agent root and the place beside it as Expand does.
    void WritePluginList(const std::vector<LaunchPluginInfo>& plugins) const;
    void WriteRuntime(const std::string& json) const;
    // Daily counter with its file's modification time, in the host's clock.
    void WriteDailyCount(int count, time_t modified) const;
    void WritePluginCount(const std::string& pluginName, int count) const;
    int DailyCount() const;
    int PluginCount(const std::string& pluginName) const;

    // A shell program at `path` (absolute) that records its argument count and working
    // directory in "started" beside itself, with "cur_version" holding `version`.
    static void InstallProgram(const std::string& path, const std::string& version);
    // The driver image for this kernel, owned by the agent executable this process claims to be.
    void InstallDriverOwnedBySelf() const;
    // Waits a bounded time for the program at `path` to report; its record, or empty.
    static std::string WaitStarted(const std::string& path);
    static bool Started(const std::string& path);

    // The texts of the error events sent, in order ("launch <name> error code is <n>").
    std::vector<std::string> Reports() const;
    // `text` with "{root}" and "{outside}" replaced by the agent root and the place beside it.
    std::string Expand(const std::string& text) const;

private:
    HostRoot m_system;
    TempDir m_scratch;
    ClientDir m_client;
    AgentRoot m_root;
    zyn::CLogCapture m_log;
    zyn::test::CSleepRecorder m_sleeps;
    bool m_bCreatedConfig;
};

// The record a program installed by InstallProgram leaves when started without arguments.
std::string StartedRecord(const std::string& programPath);

}  // namespace sgtest
