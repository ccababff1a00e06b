#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LineProcess.h"
#include "SecGuardEbpfStatus.h"
#include "common/Fixture.h"
#include "events/KernelEvent.h"

class CSecGuardEbpfMgr;

namespace sgtest {

// The short name of the protected tree's processes.
constexpr char kTreeComm[] = "bpfloader_tree";
// The helper program's short name, cut to the kernel's 15 characters.
constexpr char kHelperComm[] = "bpfloader_helpe";
// Far beyond what a record needs from kill to the module's queue.
constexpr std::chrono::milliseconds kRecordWait(5000);

// Why the real loader cannot run on this machine; empty when it can.
std::string MissingLoaderPrerequisite();

// A machine ready for the module's eBPF back-end with the real loader: a system root whose
// proc and BTF are the machine's own, an application directory holding the built loader and
// its object file as the agent ships them, and a safe process directory (the agent's root)
// holding the protected tree's executable and a copy of the helper program.
class LoaderSandbox {
public:
    LoaderSandbox();

    std::string LibraryPath() const;
    std::string ObjectPath() const;
    const std::string& SafeDir() const { return m_safeDir.Path(); }
    std::string TreeExecutable() const;
    // The helper program as built, outside every safe path, and its copy under the safe one.
    static std::string Helper();
    std::string SafeHelper() const;

private:
    HostRoot m_root;
    TempDir m_appDir;
    TempDir m_safeDir;
};

// The manager singleton, initialised by the caller; it stops the program before it goes.
class ScopedEbpfMgr {
public:
    ScopedEbpfMgr();
    ~ScopedEbpfMgr();

    ScopedEbpfMgr(const ScopedEbpfMgr&) = delete;
    ScopedEbpfMgr& operator=(const ScopedEbpfMgr&) = delete;

    CSecGuardEbpfMgr& operator*() const { return *m_pMgr; }
    CSecGuardEbpfMgr* operator->() const { return m_pMgr; }

private:
    CSecGuardEbpfMgr* m_pMgr;
};

// The protected tree: the tree executable started by the test, so by the agent, as a process
// of its own, with its child.
class ProtectedTree {
public:
    explicit ProtectedTree(const std::string& executable);

    bool Started() const { return m_child > 0; }
    pid_t Root() const { return m_process.Pid(); }
    pid_t Child() const { return m_child; }
    // The root sends SIGUSR1 to its child; true once it says it did.
    bool SignalChildFromInside();

private:
    LineProcess m_process;
    pid_t m_child;
};

// Polls the manager's queue until a record comes or the wait is over.
bool WaitForEvent(CSecGuardEbpfMgr& mgr, kernel_event_ex& event,
                  std::chrono::milliseconds timeout = kRecordWait);

// Every record the manager's queue holds now.
std::vector<kernel_event_ex> DrainEvents(CSecGuardEbpfMgr& mgr);

// The loader's own figures, from the copy at `libraryPath` the manager loaded.
bool ReadLoaderStatus(const std::string& libraryPath, secguard_ebpf_status& status);

// How many of the programs named by `status` the kernel still holds.
std::size_t CountLoadedPrograms(const secguard_ebpf_status& status);
// The names of the programs named by `status` that the kernel still holds.
std::vector<std::string> LoadedProgramNames(const secguard_ebpf_status& status);
// Every program of that name the kernel holds, whoever loaded it.
std::size_t CountProgramsNamed(const std::string& name);
// The running kernel is at least major.minor.
bool KernelAtLeast(unsigned int major, unsigned int minor);

// The start time /proc/<pid>/stat shows, in clock ticks; 0 when it cannot be read.
uint64_t ProcessStartTicks(pid_t pid);
// The short name of the calling process.
std::string OwnComm();

}  // namespace sgtest
