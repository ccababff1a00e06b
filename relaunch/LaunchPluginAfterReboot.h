#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "TimerEvent.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "state/Export.h"

// The entry name that denotes the protection driver: never started as a process here, its entry
// only decides whether the guard thread starts protection.
constexpr char kDriverPluginName[] = "quorvane";
// The name whole-system refusals are reported under.
constexpr char kAllPluginsName[] = "all";

// How long one version of a plugin has run, as the host agent records it.
struct PluginRunTime {
    std::string version;
    uint64_t runtime = 0;
};

// Decides right after the agent started whether protection and the agent's plugins are started
// again without waiting for the server, and starts the permitted plugins itself. The guard
// thread owns one instance: Init when the guard starts, one IsLaunchedAfterRestart at the top
// of its run. The daily-counter reset runs on the host's timer thread.
class SG_EXPORT CLaunchPluginAfterReboot final : public zyn::CTimerEvent {
public:
    CLaunchPluginAfterReboot();
    // Stops the reset timer first: the timer base would only do so once this part is gone.
    ~CLaunchPluginAfterReboot();

    CLaunchPluginAfterReboot(const CLaunchPluginAfterReboot&) = delete;
    CLaunchPluginAfterReboot& operator=(const CLaunchPluginAfterReboot&) = delete;

    // Starts the 24-hour reset of the daily counter; a timer that already runs is kept.
    bool Init();
    void timeEvent(unsigned long timerId) noexcept override;
    // The id of the running reset timer, 0 when none runs.
    uint64_t GetClearTimerId() const;

    // True when the protection driver's entry passed every check and its launch was counted:
    // the caller starts protection now. Other permitted plugins are started in here.
    // `rebooted` receives the reboot test's result (left alone while the switch is off).
    bool IsLaunchedAfterRestart(bool& rebooted);

    void InitPluginRuntime();
    // A record of this exact version that has run for at least 720 units of the host's.
    bool IsPluginStable(const std::string& pluginName, const std::string& version);

private:
    enum VisitStep { VISIT_NEXT, VISIT_STOP };

    VisitStep VisitEntry(const LaunchPluginInfo& entry, bool rebooted, bool shutdownFlagFound,
                         bool& launchDriver);
    bool IsEntryStable(const LaunchPluginInfo& entry, bool isDriver);
    bool IsDayCountUsedUp(const LaunchPluginInfo& entry) const;

    CLaunchPluginAfterRebootConfig m_config;
    // Written by Init and the timer thread, read by the destructor on the owner's thread.
    std::atomic<uint64_t> m_clearTimerId;
    bool m_bRuntimeLoaded;
    std::map<std::string, PluginRunTime> m_pluginRuntime;
};
