#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "EbpfLoader.h"

// The stand-in's program: run blocks until stop, commands are recorded and answered while the
// program runs, and events reach the registered callback when a test delivers them, either on
// the test's thread or from the run's own thread. The start outcome a test sets decides what
// start_status and is_running report.
class CSecGuardLoader {
public:
    // Never destroyed: a program thread may still be inside Run when the process exits.
    static CSecGuardLoader& Instance();

    int SetEventCallback(ebpf_loader_event_callback callback);
    int Run(const char* objectPath);
    int Stop();
    int StartStatus();
    int IsRunning();
    int Command(const ebpf_loader_cmd* cmd);

    int SetStart(int outcome, int value);
    void SetCommandResult(int result);
    void SetStopIgnored(bool ignored);
    int DeliverEvent(const ebpf_loader_event* event);
    int QueueEvents(const ebpf_loader_event* events, std::size_t count);
    std::size_t CommandCount();
    int GetCommand(std::size_t index, ebpf_loader_cmd* out);
    std::size_t ObjectPath(char* buffer, std::size_t size);
    unsigned int StopCount();

private:
    CSecGuardLoader() = default;

    // Inside a run whose start succeeded and whose polls are used up; the mutex is held.
    bool ProgramRuns() const;
    // Delivers queued events until a stop ends the run; the mutex is held on entry and exit.
    void DeliverUntilStopped(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    ebpf_loader_event_callback m_pfnCallback = nullptr;
    int m_nStartOutcome = 0;
    int m_nStartValue = 0;
    int m_nPolls = 0;
    // Set by a test's SetStart until the next run begins.
    bool m_bStartAnnounced = false;
    // A stop belongs to the run in progress only, so none is kept for a later run.
    bool m_bInRun = false;
    bool m_bStopRequested = false;
    bool m_bStopIgnored = false;
    unsigned int m_nStopCount = 0;
    int m_nCommandResult = 0;
    std::string m_strObjectPath;
    std::vector<ebpf_loader_cmd> m_commands;
    std::deque<ebpf_loader_event> m_pendingEvents;
};
