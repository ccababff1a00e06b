/*
 * Sets up a simulated agent host for relaunch tests: a client directory, an agent root, a clock,
 * crash records and the files that the relaunch code reads. Tests stage the host first, run the
 * code, and then look at counters, sent messages and start records. The installed programs are
 * real shell scripts that leave a record where they were started. Configuration, counters and sent
 * messages belong to the whole process, so the constructor sets or clears them for each scene.
 */
#include "RelaunchScene.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Config.h"
#include "FileInfo.h"
#include "MsgTransmit.h"
#include "MtIntf.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "relaunch/ScrambledFile.h"
#include "state/Singleton.h"

namespace sgtest {
namespace {

constexpr char kErrorMessage[] = "T_MSG_QUORVANE_APPERROR";
// One minute is below the 300000 ms that IsReboot() takes as its limit; the hour below is well
// above it.
constexpr uint64_t kBootedUptimeMs = 60000;
constexpr uint64_t kRunningUptimeMs = 3600000;
constexpr char kStartedFile[] = "/started";
// Records the number of arguments and the working directory. The text is written under another
// name and then moved, so a waiting test cannot read half a record. Both names are relative: the
// record lands beside the program only if it is started in its own directory.
constexpr char kProgramText[] =
    "#!/bin/sh\n"
    "printf '%s %s' \"$#\" \"$(pwd)\" > started.tmp && mv started.tmp started\n";
constexpr mode_t kProgramMode = 0755;
constexpr auto kStartWaitLimit = std::chrono::seconds(20);
constexpr auto kStartPollInterval = std::chrono::milliseconds(5);
constexpr time_t kAfterPanicSeconds = 10;

}  // namespace

// m_root takes the path object from m_client and its location from m_scratch, so both have to be
// constructed before it. Whether a CConfig exists is noted before the body calls NewInstance(),
// and the destructor removes only one that was not there before.
RelaunchScene::RelaunchScene()
    : m_root(m_client, m_scratch / "agent"),
      m_bCreatedConfig(CSingleton<CConfig>::GetInstance() == nullptr)
{
    CSingleton<CConfig>::NewInstance()->SetClientVersion(kAgentVersion);
    CMtIntf::ClearCounters();
    GetMsgTransmitInstance()->ClearSentMessages();
}

RelaunchScene::~RelaunchScene()
{
    if (m_bCreatedConfig) {
        CSingleton<CConfig>::RemoveInstance();
    }
    zyn::test::ResetAll();
}

// Lies next to the agent root in the same scratch directory, so "../outside/x" seen from the root
// leads here.
std::string RelaunchScene::Outside(const std::string& relative) const
{
    return m_scratch / ("outside/" + relative);
}

void RelaunchScene::SetBooted(bool booted) const
{
    zyn::test::SetOsClock(booted ? kBootedUptimeMs : kRunningUptimeMs);
}

void RelaunchScene::WriteShutdownMarker(const std::string& content) const
{
    WriteFile(m_client / "shutdown", content);
}

void RelaunchScene::SetSystemd() const
{
    // systemd's own sd_booted() goes by this directory too. It is created below the scene's system
    // directory, not on the real host.
    MakeDirs(m_system / "/run/systemd/system");
}

void RelaunchScene::AddRecentPanic() const
{
    const std::string crash = m_system / "/var/crash/202401010000";
    MakeDirs(crash);
    // The simulated time is derived from the directory's real creation time, so the crash is 10
    // seconds old whatever the machine's clock says. The date in the directory name plays no part
    // in this.
    zyn::test::SetCurrentTime(zyn::CFileInfo(crash).GetFileCreateTime().ToTime_t() +
                              kAfterPanicSeconds);
}

void RelaunchScene::WritePluginList(const std::vector<LaunchPluginInfo>& plugins) const
{
    // Typed as an array from the start, so an empty list is written as "plugins": [] and not as
    // null.
    Json::Value list(Json::arrayValue);
    for (const LaunchPluginInfo& plugin : plugins) {
        Json::Value entry(Json::objectValue);
        entry["pluginName"] = plugin.pluginName;
        entry["path"] = Expand(plugin.path);
        entry["count"] = plugin.count;
        list.append(entry);
    }
    Json::Value root(Json::objectValue);
    root["plugins"] = list;
    WriteScrambled(m_client / "plugin_launch_config",
                   Json::writeString(Json::StreamWriterBuilder(), root));
}

void RelaunchScene::WriteRuntime(const std::string& json) const
{
    WriteFile(m_client / "plugin_runtime.data", json);
}

void RelaunchScene::WriteDailyCount(int count, time_t modified) const
{
    const std::string path = m_client / "total_plugin_launch_count";
    ASSERT_TRUE(WriteIntToFile(path, count));
    // Follows the write, which would otherwise set the modification time to the present again.
    SetModifiedTime(path, modified);
}

void RelaunchScene::WritePluginCount(const std::string& pluginName, int count) const
{
    ASSERT_TRUE(WriteIntToFile(m_client / pluginName, count));
}

int RelaunchScene::DailyCount() const
{
    return ReadIntFromFile(m_client / "total_plugin_launch_count");
}

int RelaunchScene::PluginCount(const std::string& pluginName) const
{
    return ReadIntFromFile(m_client / pluginName);
}

void RelaunchScene::InstallProgram(const std::string& path, const std::string& version)
{
    // The file needs its execute bits before it can be started, hence the chmod. The version goes
    // into cur_version in the same directory, which is where GetPluginVersion() finds it.
    WriteFile(path, kProgramText);
    ASSERT_EQ(::chmod(path.c_str(), kProgramMode), 0) << path;
    WriteFile(zyn::CToolUtil::GetFileDirPath(path) + "/cur_version", version);
}

void RelaunchScene::InstallDriverOwnedBySelf() const
{
    // Only the path is registered and written as the owner; no executable is created there.
    // GetDriverPath() is asked after the system details are set, and an empty answer stops the
    // set-up before the image is written.
    const std::string executable = m_root / "Braxell";
    zyn::test::SetApplicationFilePath(executable);
    zyn::test::SetOSInfo("ubuntu", "22.04", true);
    WriteFile(m_root / "Quorvane/driver_owner.txt", executable);
    const std::string image = GetDriverPath();
    ASSERT_FALSE(image.empty());
    WriteFile(image, "driver image");
}

std::string RelaunchScene::WaitStarted(const std::string& path)
{
    const std::string record = zyn::CToolUtil::GetFileDirPath(path) + kStartedFile;
    const auto deadline = std::chrono::steady_clock::now() + kStartWaitLimit;
    // Running into the deadline raises no failure here, so the caller has to compare the returned
    // text, for instance with StartedRecord(). The steady clock keeps the wait independent of
    // changes to the system time.
    while (!Exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStartPollInterval);
    }
    return ReadFile(record);
}

// Looks once without waiting, so false can also mean that the program has not got that far yet.
bool RelaunchScene::Started(const std::string& path)
{
    return Exists(zyn::CToolUtil::GetFileDirPath(path) + kStartedFile);
}

std::vector<std::string> RelaunchScene::Reports() const
{
    std::vector<std::string> reports;
    for (const SentMsgRecord& sent : GetMsgTransmitInstance()->SentMessages()) {
        Json::Value body;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        // Every sent message has to be valid JSON, including those that are not reported.
        EXPECT_TRUE(reader->parse(sent.payload.data(), sent.payload.data() + sent.payload.size(),
                                  &body, &errors))
            << sent.payload;
        // The object check comes before body["info"], which jsoncpp rejects for an array or a
        // number. An object without "info" gives an empty string in the list, so a report lacking
        // its text still shows up.
        if (sent.name == kErrorMessage && body.isObject()) {
            reports.push_back(body["info"].asString());
        }
    }
    return reports;
}

// Text without a marker comes back unchanged. "{outside}/outsider/outsider" becomes the path below
// the scratch directory's "outside", beside the agent root.
std::string RelaunchScene::Expand(const std::string& text) const
{
    const std::string rooted = zyn::CStringUtil::stringReplace(text, "{root}", m_root.Path());
    return zyn::CStringUtil::stringReplace(rooted, "{outside}", m_scratch / "outside");
}

// Has to match what kProgramText prints: 0 arguments, a blank and the program's own directory,
// without a line feed.
std::string StartedRecord(const std::string& programPath)
{
    return "0 " + zyn::CToolUtil::GetFileDirPath(programPath);
}

}  // namespace sgtest
