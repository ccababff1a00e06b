#include "relaunch/LaunchPluginAfterReboot.h"

#include <exception>
#include <string>
#include <vector>

#include "Config.h"
#include "OstrumPathInfo.h"
#include "ResourceLimitUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "events/ErrorReport.h"
#include "relaunch/PluginPath.h"
#include "relaunch/RebootCheck.h"
#include "state/Singleton.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";

constexpr char kClearLaunchCountTimerName[] = "ClearLaunchCount";
constexpr unsigned long kClearLaunchCountIntervalMs = 86400000;
constexpr uint64_t kNoTimer = 0;
// More relaunch episodes than this within a day stop every further relaunch.
constexpr int kMaxLaunchCountForOneDay = 10;

// The agent's version stands for the driver's, which ships with it.
std::string GetEntryVersion(const LaunchPluginInfo& entry, bool isDriver)
{
    if (!isDriver) {
        return GetPluginVersion(entry.path);
    }
    std::string version;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->GetClientVersion(version);
    }
    return version;
}

void StartPlugin(const std::string& pluginName, const std::string& launchPath)
{
    zyn::IResourceLimitUtil* limits = zyn::GetResourceLimitUtil();
    const std::string limitText =
        limits == nullptr ? std::string() : limits->GetResourceLimitText();
    if (!zyn::CToolUtil::StartProcess(launchPath, zyn::CToolUtil::GetFileDirPath(launchPath), {},
                                      nullptr, limitText)) {
        SG_LOG(SG_LOG_ERROR, "start fail for %s", launchPath.c_str());
        ReportLaunchError(pluginName, LAUNCH_ERR_START);
        return;
    }
    ReportLaunchError(pluginName, LAUNCH_ERR_NONE);
    SG_LOG(SG_LOG_INFO, "start success for %s", launchPath.c_str());
}

}  // namespace

CLaunchPluginAfterReboot::CLaunchPluginAfterReboot()
    : m_clearTimerId(kNoTimer), m_bRuntimeLoaded(false)
{
}

CLaunchPluginAfterReboot::~CLaunchPluginAfterReboot()
{
    // killTimer also waits for a timeEvent that is running now.
    const uint64_t timerId = m_clearTimerId.exchange(kNoTimer);
    if (timerId != kNoTimer) {
        static_cast<void>(killTimer(timerId));
    }
}

// ---- Daily-counter reset ---------------------------------------------------------------------

bool CLaunchPluginAfterReboot::Init()
{
    // A guard started again keeps the reset it already has, due a day after the first start.
    if (m_clearTimerId.load() != kNoTimer) {
        return true;
    }
    const unsigned long timerId =
        startTimer(kClearLaunchCountIntervalMs, StringToMagicNum(kClearLaunchCountTimerName));
    m_clearTimerId.store(timerId);
    if (timerId == kNoTimer) {
        SG_LOG(SG_LOG_ERROR, "set ClearLaunchCount timer fail");
        return false;
    }
    return true;
}

// Edge: called by the host's timer thread; nothing escapes.
void CLaunchPluginAfterReboot::timeEvent(unsigned long timerId) noexcept
{
    try {
        if (timerId == kNoTimer || timerId != m_clearTimerId.load()) {
            return;
        }
        // A counter that cannot be deleted is tried again a day later.
        if (!m_config.ClearLaunchCountForOneDay()) {
            return;
        }
        static_cast<void>(killTimer(timerId));
        uint64_t expected = timerId;
        static_cast<void>(m_clearTimerId.compare_exchange_strong(expected, kNoTimer));
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "launch count reset dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "launch count reset dropped");
    }
}

uint64_t CLaunchPluginAfterReboot::GetClearTimerId() const
{
    return m_clearTimerId.load();
}

// ---- Relaunch decision -----------------------------------------------------------------------

bool CLaunchPluginAfterReboot::IsLaunchedAfterRestart(bool& rebooted)
{
    if (!CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch()) {
        // The server's client mode switched the relaunch off: its wish, not a fault.
        SG_LOG(SG_LOG_INFO, "plugin launch is disable");
        return false;
    }
    rebooted = IsReboot();
    SG_LOG(SG_LOG_INFO, "os reboot: %d", rebooted ? 1 : 0);
    // Without a reboot the shutdown marker is left for the boot that follows.
    bool shutdownFlagFound = false;
    if (rebooted && !IsLaunchPluginAfterReboot(shutdownFlagFound)) {
        return false;
    }
    if (CSingleton<zyn::COstrumPathInfo>::GetInstance() == nullptr) {
        return false;
    }
    bool launchDriver = false;
    for (const LaunchPluginInfo& entry : m_config.LoadConfig()) {
        if (VisitEntry(entry, rebooted, shutdownFlagFound, launchDriver) == VISIT_STOP) {
            break;
        }
    }
    return launchDriver;
}

CLaunchPluginAfterReboot::VisitStep CLaunchPluginAfterReboot::VisitEntry(
    const LaunchPluginInfo& entry, bool rebooted, bool shutdownFlagFound, bool& launchDriver)
{
    const bool isDriver = entry.pluginName == kDriverPluginName;
    const std::string launchPath = GetAndCheckPluginPath(entry.path, isDriver);
    if (launchPath.empty()) {
        SG_LOG(SG_LOG_INFO, "%s is not exits", entry.pluginName.c_str());
        return VISIT_NEXT;
    }
    // After an orderly shutdown the plugins ran as they should; otherwise only a plugin that
    // had run stably may come back.
    if (rebooted && !shutdownFlagFound && !IsEntryStable(entry, isDriver)) {
        return VISIT_NEXT;
    }
    std::string lockPath;
    if (!rebooted && !IsLaunchPluginAfterBraxellRestart(entry.pluginName, launchPath, lockPath)) {
        return VISIT_NEXT;
    }
    if (IsDayCountUsedUp(entry)) {
        return VISIT_STOP;
    }
    const int launchCount = m_config.ReadPluginLaunchCount(entry.pluginName);
    if (entry.count <= launchCount) {
        SG_LOG(SG_LOG_ERROR, "%s launch count is %d", entry.pluginName.c_str(), launchCount);
        ReportLaunchError(entry.pluginName, LAUNCH_ERR_PLUGIN_COUNT);
        return VISIT_NEXT;
    }
    // Counted before the start: a plugin that crashes the machine must use up its budget.
    if (!m_config.WritePluginLaunchCount(entry.pluginName, launchCount + 1)) {
        SG_LOG(SG_LOG_ERROR, "%s write launch count is %d", entry.pluginName.c_str(), launchCount);
        ReportLaunchError(entry.pluginName, LAUNCH_ERR_WRITE_COUNT);
        return VISIT_STOP;
    }
    if (isDriver) {
        launchDriver = true;
    } else {
        StartPlugin(entry.pluginName, launchPath);
    }
    return VISIT_NEXT;
}

bool CLaunchPluginAfterReboot::IsEntryStable(const LaunchPluginInfo& entry, bool isDriver)
{
    const std::string version = GetEntryVersion(entry, isDriver);
    if (IsPluginStable(entry.pluginName, version)) {
        return true;
    }
    SG_LOG(SG_LOG_ERROR, "%s is not stable, version is %s", entry.pluginName.c_str(),
           version.c_str());
    ReportLaunchError(entry.pluginName, LAUNCH_ERR_NOT_STABLE);
    return false;
}

// The daily counter is read again for every entry: the entry whose count raised it past the
// limit still launched, the next one stops the visit.
bool CLaunchPluginAfterReboot::IsDayCountUsedUp(const LaunchPluginInfo& entry) const
{
    const int dayCount = m_config.ReadLaunchCountForOneDay();
    if (dayCount <= kMaxLaunchCountForOneDay || m_config.ClearByUpdateTimeForTotalLaunchCount()) {
        return false;
    }
    SG_LOG(SG_LOG_ERROR, "launch count is %d for a day", dayCount);
    ReportLaunchError(entry.pluginName, LAUNCH_ERR_DAY_COUNT);
    return true;
}
