#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AgentSandbox.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "common/FakeProcessUtil.h"
#include "kernel/EmulatedDriverScope.h"
#include "state/SelfGuardState.h"

namespace sgtest {

// The uninstall program stand-ins of the build: one unloads the driver when asked, the other
// takes the request and ignores it.
std::string UninstallStandIn();
std::string IgnoringUninstallStandIn();

// One run of an uninstall program stand-in, as it reported itself.
struct UninstallRun {
    int pid = 0;
    std::string arguments;
    std::string blocked;
    std::string changed;
    std::string descriptors;
    std::string outcome;
};

// The protection version the host holds before a removal.
constexpr char kRecordedVersion[] = "00_11";

// A machine on which the agent installed the emulated Quorvane driver: the module listed in the
// system root's proc/modules, the install directory holding the image and the owner file that
// names the agent daemon, the protection version recorded in the host's configuration, an empty
// process table, sleeps recorded. The worker is made on first use, from the INI text written by
// then.
struct RemovalScene {
    explicit RemovalScene(SELF_GUARD_STATE state = SELF_GUARD_STATE_ON);
    ~RemovalScene();

    CSelfGuardWorker& Worker();

    // The agent daemon's executable is a copy of `program` (an uninstall stand-in).
    void PlaceAgentExecutable(const std::string& program) const;
    // The old driver program in the install directory is a copy of `program`.
    void PlaceOldProgram(const std::string& program) const;
    std::string OldProgramPath() const { return agent.InstallDir() + "/Quorvane"; }
    // The agent daemon's uninstall copies live in private directories beside the daemon's own
    // directory: "<agent root>/.UninstallDriver.<16 hex digits>/UninstallDriver".
    bool IsUninstallCopyPath(const std::string& path) const;
    // Copies, or their directories, still there.
    std::vector<std::string> UninstallCopiesLeft() const;
    // Writes the owner file; RemoveOwnerFile leaves the install directory without one.
    void WriteOwner(const std::string& owner) const;
    void RemoveOwnerFile() const;

    // From now on, every uninstall program the module starts has done its work by the end of
    // the module's first one-second wait, as it does within the second it is given.
    void LetUninstallProgramsRun();
    std::vector<UninstallRun> UninstallRuns() const;

    bool DriverListed() { return emu->IsLoaded(); }
    bool InstallDirIntact() const;
    std::string RecordedVersion() const;

    ScopedEmulatedDriver emu;
    // After the driver: its kernel release goes on top of the emulated kernel calls.
    AgentSandbox agent;
    ScopedFakeProcessUtil processes;
    zyn::test::CSleepRecorder sleeps;
    zyn::CLogCapture log;
    std::unique_ptr<ScopedWorker> worker;

private:
    // Runs reported by the end of the last first-check wait.
    std::size_t m_nRunsAwaited = 0;
};

}  // namespace sgtest
