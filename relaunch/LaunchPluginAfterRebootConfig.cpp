/*
 * Keeps the relaunch state on disk, where it outlasts the agent process. Operations build a path
 * in the client directory, then read, replace or remove the file behind it. A plugin list is
 * parsed before it is stored and again on each load, so the stored copy is checked anew. The state
 * held in memory here is one process-wide flag, which ties writes of plugin counters to a single
 * increase of the daily counter.
 */
#include "relaunch/LaunchPluginAfterRebootConfig.h"

#include <climits>
#include <cstdint>
#include <ctime>

#include "FileUtil.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/AgentTreeFile.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "TimeUtil.h"
#include "relaunch/RelaunchFiles.h"
#include "relaunch/ScrambledFile.h"
#include "state/Singleton.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";

constexpr int kPluginLaunchOff = 1;
// A daily counter older than this no longer describes the last day.
constexpr time_t kCountForOneDayLifetime = 86400;

// The daily counter grows once per agent process, however many plugins it relaunches.
bool s_bLaunchCountForOneDayIncreased = false;

// Without a client directory a bare file name would land in the root of the file system.
std::string GetClientFilePath(const std::string& fileName)
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    const std::string dir = pathInfo == nullptr ? std::string() : pathInfo->GetOstrumClientPath();
    return dir.empty() ? std::string() : dir + fileName;
}

// True when no file is left at the path.
bool RemoveFileIfExists(const std::string& path)
{
    if (!RemoveAgentFile(path)) {
        SG_LOG(SG_LOG_ERROR, "remove fail for %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string GetPluginLaunchSwitchPath()
{
    return GetClientFilePath(kPluginLaunchSwitchFile);
}

std::string GetPluginLaunchConfigPath()
{
    return GetClientFilePath(kPluginLaunchConfigFile);
}

std::string GetPluginLaunchCountForOneDayPath()
{
    return GetClientFilePath(kPluginLaunchCountForOneDayFile);
}

std::string GetPluginLaunchCountPath(const std::string& pluginName)
{
    // The name comes from a server list and becomes part of a path that is written and deleted, so
    // it is checked before it is joined.
    return IsPluginCounterName(pluginName) ? GetClientFilePath("/" + pluginName) : std::string();
}

// ---- Switch ----------------------------------------------------------------------------------

bool CLaunchPluginAfterRebootConfig::SetPluginLaunch(bool enable)
{
    const std::string path = GetPluginLaunchSwitchPath();
    if (enable) {
        return RemoveFileIfExists(path);
    }
    if (!WriteIntToFile(path, kPluginLaunchOff)) {
        SG_LOG(SG_LOG_ERROR, "write fail for %s", path.c_str());
        return false;
    }
    return true;
}

bool CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch()
{
    return ReadIntFromFile(GetPluginLaunchSwitchPath()) != kPluginLaunchOff;
}

// ---- Plugin list -----------------------------------------------------------------------------

bool CLaunchPluginAfterRebootConfig::UpdateConfig(const std::string& configText)
{
    const std::vector<LaunchPluginInfo> plugins = ParsePluginLaunchConfig(configText);
    // One valid entry is enough: a list of three with two bad entries is stored whole, and
    // LoadConfig passes over the same two again.
    if (plugins.empty()) {
        return false;
    }
    // The text is stored as the server sent it, not re-serialised.
    if (!ReplaceAgentFile(GetPluginLaunchConfigPath(), EncryptOrDecryptSring(configText))) {
        SG_LOG(SG_LOG_ERROR, "write plugin launch config fail");
        return false;
    }
    // Reached only once the list is stored, so a failed write resets no counter. A counter that
    // cannot be removed does not fail the update, and counters of plugins the new list leaves out
    // stay.
    for (const LaunchPluginInfo& plugin : plugins) {
        static_cast<void>(RemoveFileIfExists(GetPluginLaunchCountPath(plugin.pluginName)));
    }
    return true;
}

std::vector<LaunchPluginInfo> CLaunchPluginAfterRebootConfig::LoadConfig() const
{
    const std::string path = GetPluginLaunchConfigPath();
    std::string content;
    if (!zyn::CFileUtil::IsFile(path) ||
        !zyn::CFileUtil::ReadFullFile(path, content, kMaxWholeFileSize)) {
        return {};
    }
    // The same function scrambles in UpdateConfig and unscrambles here, so it must stay its own
    // inverse.
    return ParsePluginLaunchConfig(EncryptOrDecryptSring(content));
}

// ---- Counters --------------------------------------------------------------------------------

int CLaunchPluginAfterRebootConfig::ReadLaunchCountForOneDay() const
{
    return ReadIntFromFile(GetPluginLaunchCountForOneDayPath());
}

bool CLaunchPluginAfterRebootConfig::IncreaceLaunchCountForOneDay() const
{
    const int count = ReadLaunchCountForOneDay();
    // Held at INT_MAX, because adding 1 there would overflow a signed int.
    const int increased = count == INT_MAX ? count : count + 1;
    return WriteIntToFile(GetPluginLaunchCountForOneDayPath(), increased);
}

// Leaves the once-per-process flag alone: if this process has already counted its episode, its
// later plugin launches are not added to the daily counter.
bool CLaunchPluginAfterRebootConfig::ClearLaunchCountForOneDay() const
{
    return RemoveAgentFile(GetPluginLaunchCountForOneDayPath());
}

bool CLaunchPluginAfterRebootConfig::ClearByUpdateTimeForTotalLaunchCount() const
{
    const std::string path = GetPluginLaunchCountForOneDayPath();
    if (!zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    const time_t modified = zyn::CFileUtil::GetFileLastModifiedTime(path).ToTime_t();
    const time_t now = zyn::CTimeUtil::GetCurrentTime();
    // The first test keeps a file stamped now or in the future, as after the clock was set back. A
    // file written at 1000 stays at 87400, when it is exactly 86400 seconds old, and goes at
    // 87401.
    if (now <= modified || now - modified <= kCountForOneDayLifetime) {
        return false;
    }
    SG_LOG(SG_LOG_INFO, "current time is %u, last modify time is %u", static_cast<uint32_t>(now),
           static_cast<uint32_t>(modified));
    return RemoveAgentFile(path);
}

int CLaunchPluginAfterRebootConfig::ReadPluginLaunchCount(const std::string& pluginName) const
{
    return ReadIntFromFile(GetPluginLaunchCountPath(pluginName));
}

bool CLaunchPluginAfterRebootConfig::WritePluginLaunchCount(const std::string& pluginName,
                                                            int count) const
{
    // This counter is written first, so false from the daily counter below means the plugin's own
    // count has already risen.
    if (!WriteIntToFile(GetPluginLaunchCountPath(pluginName), count)) {
        return false;
    }
    if (s_bLaunchCountForOneDayIncreased) {
        return true;
    }
    if (!IncreaceLaunchCountForOneDay()) {
        SG_LOG(SG_LOG_ERROR, "write launch count for a day fail");
        return false;
    }
    // Set only after the daily write succeeded, so a failed one is tried again on the next call.
    // From a daily count of 4, the first of three plugins raises it to 5 and the other two leave
    // it there.
    s_bLaunchCountForOneDayIncreased = true;
    return true;
}
