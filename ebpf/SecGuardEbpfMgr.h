#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "EbpfLoader.h"
#include "ThreadUtil.h"
#include "events/KernelEvent.h"
#include "state/Export.h"
#include "state/Singleton.h"

// The eBPF driver back-end: decides whether the kernel can host the eBPF protection, loads the
// loader library, runs its program on a thread of its own, forwards status and safe-path
// commands, and queues the library's kill events as kernel_event_ex records.
class SG_EXPORT CSecGuardEbpfMgr : public CSingleton<CSecGuardEbpfMgr>, public zyn::CThreadUtil {
public:
    CSecGuardEbpfMgr();
    ~CSecGuardEbpfMgr() override;

    virtual bool InstallSecGuard(const std::string& objectPath);
    virtual bool UninstallSecGuard(std::string& errorText);
    virtual bool IsLoaderRunning();
    virtual bool SetStatus(bool enable);
    virtual bool SafePathAdd(const std::string& path);
    virtual bool SafePathRemove(const std::string& path);
    virtual bool SafeProcAdd(const std::string& path);
    virtual bool SafeProcRemove(const std::string& path);
    // errorCode is never written: a false result always means an empty queue.
    virtual bool GetEvent(kernel_event_ex* event, unsigned int& errorCode);
    void run() noexcept override;

    bool Init();
    bool IsSupported() const;
    bool Uninit();

    static bool GetKernelVersion(unsigned int& code, std::string& release);
    bool IsEbpfKernelValid() const;
    bool IsEbpfCoreEnable() const;
    static bool IsRhelFamilyOS();

    // The library's event callback; always 0.
    static int OnEbpfEvent(const ebpf_loader_event* record) noexcept;
    // The target of /proc/<pid>/exe, cut to size - 1 bytes; empty when it cannot be read.
    static void ReadProcessExePath(uint32_t pid, char* buffer, std::size_t size);

private:
    // Where the program thread stands. STARTING: started, not yet in the library's run;
    // IN_RUN: in it, or about to call it; IDLE: no thread, or one whose run has returned.
    enum class ProgramPhase { IDLE, STARTING, IN_RUN };

    // The table of the resolved library, fetched anew for every use; null without one.
    const ebpf_loader_ops* GetLoaderOps() const;
    // The table, or null after logging "not support for <operation>".
    const ebpf_loader_ops* RequireLoader(const char* operation) const;
    bool LoadLoaderLibrary();
    bool StartEbpfThread(const std::string& objectPath);
    void WaitForProgramStart();
    void RunProgram();
    // False when a stop came before the run began.
    bool EnterProgramRun();
    void EndProgramRun() noexcept;
    // True once the run has ended and its thread is joined, within a bounded time.
    bool StopProgram();
    // Marks the stop; true when the library's run must be told.
    bool RequestStop();
    bool WaitForProgramEnd(unsigned int milliseconds);
    int SendLoaderPathCommand(int code, const std::string& path);

    uint32_t m_nKernelVersion;
    std::string m_strKernelRelease;
    std::string m_strObjectPath;
    bool m_bSupported;
    get_ebpf_loader_fn m_pfnGetEbpfLoader;

    std::mutex m_runMutex;
    std::condition_variable m_runChanged;
    ProgramPhase m_ePhase;  // guarded by m_runMutex
    bool m_bStopRequested;  // guarded by m_runMutex; for the run being started only
};
