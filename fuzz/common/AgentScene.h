#pragma once

#include <memory>
#include <string>

#include "EmulatedDriver.h"
#include "HostTestControl.h"
#include "common/FakeProcessUtil.h"
#include "common/FuzzKernel.h"
#include "relaunch/RelaunchFixture.h"
#include "state/SelfGuardState.h"
#include "worker/AgentSandbox.h"

class CConfig;
class CSelfGuardWorker;

namespace sgfuzz {

// Processes of the scene's table that reports name; the agent is the current process.
constexpr int kInitPid = 1;
constexpr int kShellPid = 100;
// A process whose path uses the object-manager prefix and whose command line is not UTF-8.
constexpr int kForeignPid = 200;
constexpr int kAgentPid = 300;
constexpr char kClientVersion[] = "3.6.0.1001";

// The machine one input meets, built afresh for it and taken down with everything in it
// afterwards, so no input sees what an earlier one left: a system root with the emulated
// Quorvane driver behind the kernel calls, the agent's tree (root, client, configuration and
// application directories) on a machine that reports ubuntu 22.04 with a fixed kernel, plenty
// of disk and a process table of its own, the host's configuration store, the channel's record
// of sent messages emptied, sleeps and stop-aware waits that return at once, and the protection
// state and switch as asked. Before it goes, what the module sent is checked
// (RequireWellFormedSentMessages) and deferred error events are sent, so none is left over.
class AgentScene {
public:
    struct Options {
        // The kernel module listed as loaded, from an image of this agent's install: the image
        // and the owner file naming this agent's executable are on disk.
        bool driverInstalled = false;
        SELF_GUARD_STATE state = SELF_GUARD_STATE_REMOVED;
        bool serverSwitch = true;
    };

    // The driver of this agent's install loaded, protection in `state`.
    static Options InstalledIn(SELF_GUARD_STATE state);

    AgentScene();
    explicit AgentScene(const Options& options);
    ~AgentScene();

    AgentScene(const AgentScene&) = delete;
    AgentScene& operator=(const AgentScene&) = delete;

    const FuzzKernel& Root() const { return m_kernel; }
    const sgtest::AgentSandbox& Agent() const { return m_agent; }
    const sgtest::ClientDir& Client() const { return m_client; }
    quorvane::CEmulatedDriver& Driver() { return m_kernel.Driver(); }
    sgtest::FakeProcessUtil& Processes() { return m_processes.Fake(); }
    // Made on first use, from the module's INI file as it stands then.
    CSelfGuardWorker& Worker();
    // The client-wide mode lives for the process; the server's own message sets it back to 0
    // (which also switches the relaunch on), as no other way leads there.
    static void ResetClientMode();

private:
    void InstallDriver() const;

    FuzzKernel m_kernel;
    sgtest::AgentSandbox m_agent;
    sgtest::ClientDir m_client;
    sgtest::ScopedFakeProcessUtil m_processes;
    CConfig* m_pConfig;
    std::unique_ptr<sgtest::ScopedWorker> m_pWorker;
};

}  // namespace sgfuzz
