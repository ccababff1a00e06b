#pragma once

#include "SelfGuardUtil/ServiceProtectFlag.h"

// Files the relaunch after a reboot keeps in the agent's client directory.
constexpr char kPluginLaunchSwitchFile[] = "/plugin_launch_switch";
constexpr char kPluginLaunchConfigFile[] = "/plugin_launch_config";
constexpr char kPluginLaunchCountForOneDayFile[] = "/total_plugin_launch_count";
constexpr char kPluginRuntimeFile[] = "/plugin_runtime.data";
constexpr char kShutdownFlagFile[] = "/shutdown";

// Each plugin's counter lives beside the module's own files under the plugin's own name, so no
// plugin may be named like one of these: its counter would overwrite or delete the file.
constexpr const char* kClientDirFiles[] = {
    kPluginLaunchSwitchFile, kPluginLaunchConfigFile, kPluginLaunchCountForOneDayFile,
    kPluginRuntimeFile,      kShutdownFlagFile,       kServiceProtectFlagFile,
};
