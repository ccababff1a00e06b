#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "MtIntf.h"
#include "StopEvent.h"
#include "ThreadUtil.h"
#include "events/DriverEventHandler.h"
#include "events/KernelEvent.h"
#include "handlers/SelfGuardIpc.h"
#include "relaunch/LaunchPluginAfterReboot.h"
#include "state/Export.h"
#include "state/Singleton.h"

// The module's one long-running thread: after its start-up work (relaunch after a reboot, or
// waiting for the server's mode and removing old driver builds) it runs queued server tasks,
// reports user-space kills and tamper events, and answers the monitor's health query.
class SG_EXPORT CSelfGuardMain : public CSingleton<CSelfGuardMain>,
                                 public zyn::CThreadUtil,
                                 public IMtInfo {
public:
    CSelfGuardMain();
    // Joins the thread and leaves the monitor before the members go.
    ~CSelfGuardMain() override;

    CSelfGuardMain(const CSelfGuardMain&) = delete;
    CSelfGuardMain& operator=(const CSelfGuardMain&) = delete;

    // True when the thread runs (also when it already ran). A thread that an error ended is
    // started again.
    bool Start();
    // Ends every wait and transfer of the thread at once, lets the running server task finish
    // (the tasks behind it stay queued), and joins.
    bool Stop();
    void run() noexcept override;
    // Health query of the host's monitor thread; always true.
    bool GetExceptionInfo(std::map<std::string, std::string>& info) noexcept override;

    // One fetch-and-report step; true when the back-end delivered an event.
    bool FectchEvent(bool kernelMode);
    // Admits or drops an event under the per-type budget.
    bool IsHandleEvent(kernel_event_ex& event);
    void ResetMaxHandleEventMap();
    void FectchAndReportKillByUserSignal();

private:
    enum RelaunchStep { RELAUNCH_UNDECIDED, RELAUNCH_DUE, RELAUNCH_DONE };

    void RunThread();
    // False when a stop ended the start-up phase before it finished.
    bool RunStartUp();
    bool IsRelaunchDue();
    void LaunchAfterRestart(bool rebooted);
    void RunPass();
    void ReportEndedByError(const char* what);
    void JudgeHang(std::map<std::string, std::string>& info);

    // Read once per pass by the guard thread, written by the control thread.
    std::atomic<bool> m_bStop;
    // Written by the guard thread only, read by the monitor thread.
    std::atomic<uint64_t> m_nLoopIndex;
    // Set by Start, cleared once the run's first pass is counted: a start-up may rightly wait
    // for hours, and a restarted thread's index still stands where the last run left it.
    std::atomic<bool> m_bStartingUp;
    // Set by a thread that an error ended; the next Start clears it.
    std::atomic<bool> m_bEndedByError;
    // Guard thread only; the runs of the thread follow one another through Start and Stop.
    RelaunchStep m_relaunchStep;
    bool m_bRebooted;
    // Guard thread only.
    std::map<event_type, int> m_mapMaxHandleEvent;
    CSelfGuardIpc m_ipc;
    CDriverEventHandler m_eventHandler;
    CLaunchPluginAfterReboot m_launchAfterReboot;
    // Every wait of the thread; Stop requests it, Start clears it.
    zyn::CStopEvent m_stopEvent;
};
