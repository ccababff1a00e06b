#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EbpfLoader.h"
#include "LogMessage.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "common/Fixture.h"

class CSecGuardEbpfMgr;

namespace sgtest {

// The file names the suite finds in the build's library directory.
constexpr char kLoaderLibrary[] = "libsecguard.so";
constexpr char kLibraryWithoutGetter[] = "libsecguard_without_getter.so";
constexpr char kLibraryWithNullLoader[] = "libsecguard_null_loader.so";

// The source name of every line the eBPF back-end logs.
constexpr char kEbpfLogSource[] = "SecGuardEbpfMgr";
constexpr char kSupportedRelease[] = "5.15.0-91-generic";
constexpr char kObjectPath[] = "/opt/ostrum/secguard/quorvane_ebpf.bpf.o";

// What uname reports while the object lives (ok false: uname fails), on a machine of the
// given processor.
class ScopedKernelRelease {
public:
    explicit ScopedKernelRelease(const std::string& release, bool ok = true,
                                 const std::string& machine = "x86_64");
    ~ScopedKernelRelease();

    ScopedKernelRelease(const ScopedKernelRelease&) = delete;
    ScopedKernelRelease& operator=(const ScopedKernelRelease&) = delete;

private:
    KernelCalls m_previous;
    std::string m_previousRelease;
    bool m_bPreviousOk;
    std::string m_previousMachine;
};

// An application directory for the host's application path. It holds a copy of a library of
// the build as "libsecguard.so" (none when libraryFile is empty): a loaded library stays loaded,
// so each test needs a file of its own when the whole binary runs in one process.
class LoaderAppDir {
public:
    explicit LoaderAppDir(const std::string& libraryFile);

    const std::string& Path() const { return m_dir.Path(); }
    std::string LibraryPath() const;

private:
    TempDir m_dir;
};

// The eBPF manager singleton for the object's lifetime; it stops the program before it goes.
class ScopedEbpfMgr {
public:
    ScopedEbpfMgr();
    ~ScopedEbpfMgr();

    ScopedEbpfMgr(const ScopedEbpfMgr&) = delete;
    ScopedEbpfMgr& operator=(const ScopedEbpfMgr&) = delete;

    CSecGuardEbpfMgr* operator->() const { return m_pMgr; }
    CSecGuardEbpfMgr& operator*() const { return *m_pMgr; }

private:
    CSecGuardEbpfMgr* m_pMgr;
};

// The control functions of the loader stand-in, taken from the copy already in the process.
class LoaderControl {
public:
    explicit LoaderControl(const std::string& libraryPath);
    ~LoaderControl();

    LoaderControl(const LoaderControl&) = delete;
    LoaderControl& operator=(const LoaderControl&) = delete;

    // False when the library is not loaded; every other call then fails the test.
    bool IsLoaded() const { return m_pHandle != nullptr; }

    // The library's own operations table.
    const ebpf_loader_ops* Ops() const;
    void SetStart(int outcome, int value) const;
    void SetCommandResult(int result) const;
    void SetStopIgnored(bool ignored) const;
    int Deliver(const ebpf_loader_event& event) const;
    // Delivered in order from the run's own thread.
    int Queue(const std::vector<ebpf_loader_event>& events) const;
    std::vector<ebpf_loader_cmd> Commands() const;
    std::string ObjectPath() const;
    unsigned int StopCount() const;

private:
    template <typename Function>
    Function Symbol(const char* name) const;

    void* m_pHandle;
};

// A supported kernel (5.15 with BTF) and an application directory with the given library.
class EbpfMgrTest : public testing::Test {
protected:
    explicit EbpfMgrTest(const std::string& libraryFile = kLoaderLibrary);
    ~EbpfMgrTest() override;

    // The manager, initialised; the library copy is loaded once this returns true.
    bool InitMgr();
    // Installs the program, announced to the library as running at once.
    void InstallRunning();

    CSecGuardEbpfMgr& Mgr() { return **m_pMgr; }
    LoaderControl Control() const { return LoaderControl(m_appDir.LibraryPath()); }
    bool Logged(int level, const std::string& text) const
    {
        return m_log.HasLine(kEbpfLogSource, level, text);
    }

    HostRoot m_root;
    ScopedKernelRelease m_release;
    LoaderAppDir m_appDir;
    zyn::CLogCapture m_log;
    std::unique_ptr<ScopedEbpfMgr> m_pMgr;
};

}  // namespace sgtest
