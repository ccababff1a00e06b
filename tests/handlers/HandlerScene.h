#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Config.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "common/OwnProcessTree.h"
#include "kernel/EmulatedDriverScope.h"
#include "relaunch/RelaunchFixture.h"
#include "state/SelfGuardState.h"
#include "worker/AgentSandbox.h"

namespace sgtest {

constexpr unsigned int kDeliveryTimeoutMs = 5000;
// Deeper than jsoncpp's reader follows: it throws instead of parsing.
constexpr std::size_t kBeyondReaderDepth = 5000;

// `depth` arrays, each holding the next.
std::string NestedArrays(std::size_t depth);

// The machine a handler meets: the agent's directories, the emulated driver (its module loaded
// unless asked otherwise), the worker, the host's configuration store and a fresh log capture.
// The process-wide protection state and switch start as given and go back to their load-time
// values afterwards; the channel's record of sent messages starts empty.
class HandlerScene {
public:
    struct Options {
        bool driverLoaded = true;
        bool worker = true;
        SELF_GUARD_STATE state = SELF_GUARD_STATE_ON;
        bool serverSwitch = true;
    };

    HandlerScene();
    explicit HandlerScene(const Options& options);
    ~HandlerScene();

    HandlerScene(const HandlerScene&) = delete;
    HandlerScene& operator=(const HandlerScene&) = delete;

    quorvane::CEmulatedDriver& Driver() { return m_emu.Driver(); }
    CConfig& Config() const { return *m_pConfig; }
    const zyn::CLogCapture& Log() const { return m_log; }
    const ClientDir& Client() const { return m_client; }
    // The driver's status commands since the scene was set up, in order (1 on, 0 off).
    std::vector<unsigned long> StatusCommands();

    // Hands the message to the channel's delivery thread and waits until it was handled.
    static void DeliverAndWait(const std::string& name, const std::string& body);

private:
    ScopedOwnProcessTree m_processes;
    ScopedEmulatedDriver m_emu;
    AgentSandbox m_agent;
    ClientDir m_client;
    CConfig* m_pConfig;
    std::unique_ptr<ScopedWorker> m_pWorker;
    zyn::CLogCapture m_log;
};

// Exit codes of a child process that runs checks, and one check: the first that fails names
// itself on standard error and ends the child.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;
void RequireInChild(bool holds, const char* what);

// The scene's options for the cases that differ in one of them.
HandlerScene::Options WithoutWorker();
HandlerScene::Options StartingIn(SELF_GUARD_STATE state);

}  // namespace sgtest
