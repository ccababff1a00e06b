#pragma once

#include <string>
#include <vector>

#include "relaunch/PluginLaunchConfig.h"
#include "state/Export.h"

// The persistent state of the relaunch after a reboot, kept in scrambled files of the agent's
// client directory: the on/off switch, the plugin list, one relaunch counter per plugin and a
// daily counter of relaunch episodes. Nothing is cached; every call works on the files. The
// switch and the list are written on the host's delivery thread, the counters on the guard
// thread; every write replaces a whole small file, so no lock is taken.
class SG_EXPORT CLaunchPluginAfterRebootConfig {
public:
    // On deletes the switch file, off stores 1 in it.
    static bool SetPluginLaunch(bool enable);
    // On unless the switch file reads as 1.
    static bool IsEnablePluginLaunch();
    // Stores the server's list text as it came and deletes the counters of the plugins it
    // names; a text without a valid entry changes nothing.
    static bool UpdateConfig(const std::string& configText);

    std::vector<LaunchPluginInfo> LoadConfig() const;

    int ReadLaunchCountForOneDay() const;
    bool IncreaceLaunchCountForOneDay() const;
    // True when no daily counter file is left.
    bool ClearLaunchCountForOneDay() const;
    // Deletes a daily counter file last written more than a day ago; true when it did.
    bool ClearByUpdateTimeForTotalLaunchCount() const;

    int ReadPluginLaunchCount(const std::string& pluginName) const;
    // Also counts one relaunch episode in the daily counter, once per process.
    bool WritePluginLaunchCount(const std::string& pluginName, int count) const;
};

// Paths in the agent's client directory; empty while the host has not named that directory.
// A plugin's counter path is also empty for a name that cannot name a counter file.
SG_EXPORT std::string GetPluginLaunchSwitchPath();
SG_EXPORT std::string GetPluginLaunchConfigPath();
SG_EXPORT std::string GetPluginLaunchCountForOneDayPath();
SG_EXPORT std::string GetPluginLaunchCountPath(const std::string& pluginName);
