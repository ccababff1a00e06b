#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EbpfLoader.h"
#include "RunFigures.h"
#include "SecGuardEbpfStatus.h"
#include "platform/host/src/UniqueFd.h"

class CEbpfProgram;

// The loader behind the operations table. A run loads and attaches the object file, then
// delivers records on its own (the caller's) thread until stop; commands reach the program of
// the run under way from any thread.
class CSecGuardEbpfLoader {
public:
    // Never destroyed: a program thread may still be inside Run when the process exits.
    static CSecGuardEbpfLoader& Instance();

    int SetEventCallback(ebpf_loader_event_callback callback);
    int Run(const char* objectPath);
    int Stop();
    int StartStatus();
    int IsRunning();
    int Command(const ebpf_loader_cmd* cmd);
    int GetStatus(secguard_ebpf_status* status);

private:
    CSecGuardEbpfLoader() = default;

    // The stop descriptor of the new run, or a negative errno when a run is under way.
    int BeginRun();
    void EndRun(int startStatus);
    // Loads, publishes and runs the program; the start status when the start failed.
    int RunProgram(const std::string& objectPath, int stopFd, int& startStatus);
    void Publish(const std::shared_ptr<CEbpfProgram>& program);
    void Unpublish();
    std::shared_ptr<CEbpfProgram> CurrentProgram();

    std::atomic<ebpf_loader_event_callback> m_callback{nullptr};
    RunFigures m_figures;

    std::mutex m_mutex;
    bool m_bInRun = false;                     // guarded by m_mutex
    bool m_bHasRun = false;                    // guarded by m_mutex
    int m_nStartStatus = 0;                    // guarded by m_mutex
    zyn::detail::CUniqueFd m_stopFd;           // guarded by m_mutex; the run's, written by stop
    std::shared_ptr<CEbpfProgram> m_pProgram;  // guarded by m_mutex; set while events flow
    bool m_bRefusing = false;                  // guarded by m_mutex; of the latest program
    bool m_bNotesCalls = false;                // guarded by m_mutex; of the latest program
    std::vector<uint32_t> m_programIds;        // guarded by m_mutex; of the latest program
    std::string m_strRecordPin;                // guarded by m_mutex; of the latest program
};
