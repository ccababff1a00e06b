#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "EbpfLoader.h"

// The stand-in's program: run blocks until stop, commands are recorded and answered, and
// events reach the registered callback when a test delivers them. The start outcome a test
// sets decides what start_status and is_running report.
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
    int DeliverEvent(const ebpf_loader_event* event);
    std::size_t CommandCount();
    int GetCommand(std::size_t index, ebpf_loader_cmd* out);
    std::size_t ObjectPath(char* buffer, std::size_t size);
    unsigned int StopCount();

private:
    // IDLE: no run since the outcome was set, so a poll belongs to a start under way.
    enum class Phase { IDLE, RUNNING, ENDED };

    CSecGuardLoader() = default;

    std::mutex m_mutex;
    std::condition_variable m_stopped;
    ebpf_loader_event_callback m_pfnCallback = nullptr;
    int m_nStartOutcome = 0;
    int m_nStartValue = 0;
    int m_nZeroPolls = 0;
    Phase m_phase = Phase::IDLE;
    bool m_bStopRequested = false;
    unsigned int m_nStopCount = 0;
    int m_nCommandResult = 0;
    std::string m_strObjectPath;
    std::vector<ebpf_loader_cmd> m_commands;
};
