#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HostScene.h"
#include "ModuleScene.h"
#include "TimerEvent.h"
#include "module/ModuleSelfGuard.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "state/SelfGuardState.h"

namespace {

constexpr int kRounds = 40;
constexpr unsigned long kTimerIntervalMs = 1;

// A client of the host's timer thread that does what the relaunch timer does, as often as the
// thread allows, while the module works.
class CounterResetTimer final : public zyn::CTimerEvent {
public:
    CounterResetTimer() : m_timerId(startTimer(kTimerIntervalMs, StringToMagicNum("reset"))) {}
    ~CounterResetTimer() { static_cast<void>(killTimer(m_timerId)); }

    CounterResetTimer(const CounterResetTimer&) = delete;
    CounterResetTimer& operator=(const CounterResetTimer&) = delete;

    void timeEvent(unsigned long /*timerId*/) noexcept override
    {
        static_cast<void>(CLaunchPluginAfterRebootConfig().ClearLaunchCountForOneDay());
        m_nRuns.fetch_add(1);
    }

    bool Started() const { return m_timerId != 0; }
    int Runs() const { return m_nRuns.load(); }

private:
    // Before the timer: it may fire before the constructor is done.
    std::atomic<int> m_nRuns{0};
    unsigned long m_timerId;
};

// The host's monitor polling the module's health from a thread of its own.
class MonitorThread {
public:
    MonitorThread()
        : m_thread([this] {
              while (!m_bStop.load()) {
                  const std::map<std::string, std::string> info = CMtIntf::QueryExceptionInfo();
                  if (info.count("self_guard_state") == 1) {
                      m_nQueries.fetch_add(1);
                  }
              }
          })
    {
    }
    ~MonitorThread()
    {
        m_bStop.store(true);
        m_thread.join();
    }

    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    int Queries() const { return m_nQueries.load(); }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nQueries{0};
    std::thread m_thread;
};

TEST(ModuleThreads, DeliveryHubGuardMonitorAndTimerThreadsMeetInOneWorkingModule)
{
    sgtest::ModuleScene scene;
    CModuleSelfGuard& module = scene.Module();
    ASSERT_TRUE(module.StartWork());
    const MonitorThread monitor;
    const CounterResetTimer timer;
    ASSERT_TRUE(timer.Started());

    scene.ReleaseStartUp();
    ASSERT_TRUE(scene.InstallThroughTask("1"));
    for (int round = 0; round < kRounds; ++round) {
        sgtest::PushEvents(scene.install.Driver(), {EVENT_UNLINK, EVENT_OPEN});
        // Server messages on the channel's delivery thread, local ones on the hub's.
        scene.DeliverPluginSwitch(round % 2 == 0 ? "0" : "1");
        scene.DeliverClientConf(round % 3 == 0 ? R"({"self_guard_mode": "2"})" : "{}");
        scene.DeliverCheckTask(std::to_string(round + 2),
                               R"({"cmdType": "reinstall", "version": "1"})");
        scene.PublishLocalMessage("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect": 0})");
        scene.PublishLocalMessage("T_MSG_LOGIN_RSP", "");
    }
    // Protection is on again at the end; the guard thread reports what is still pending.
    EXPECT_TRUE(sgtest::WaitUntil([&] { return scene.install.Driver().PendingEvents() == 0; }));
    EXPECT_TRUE(sgtest::WaitUntil(
        [] { return sgtest::SentMessages(sgtest::kTaskResultMessage).size() >= kRounds + 1; }));
    EXPECT_TRUE(sgtest::WaitUntil([&] { return monitor.Queries() > 0 && timer.Runs() > 0; }));

    EXPECT_TRUE(module.StopWork());
    EXPECT_FALSE(module.IsWork());
    EXPECT_FALSE(sgtest::SentMessages(sgtest::kEventMessage).empty());
}

}  // namespace
