#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LogMessage.h"
#include "MsgTransmit.h"
#include "MtIntf.h"
#include "common/OwnProcessTree.h"
#include "events/KernelEvent.h"
#include "kernel/EmulatedDriverScope.h"
#include "worker/AgentSandbox.h"

class CConfig;
class CIpc;

namespace sgtest {

// Long enough for any thread of the module to get somewhere on a loaded machine.
constexpr unsigned int kPatienceMs = 30000;

// Polls `done` with real sleeps (the calling thread may be recorded) until it holds or the
// patience runs out; false then.
bool WaitUntil(const std::function<bool()>& done, unsigned int timeoutMs = kPatienceMs);

// What the module sent under one message name, and the counters of one key, in order.
std::vector<SentMsgRecord> SentMessages(const std::string& name);
std::vector<MtCounterRecord> CountersOf(const std::string& key);

// A zeroed event record of the given type, as a producer fills one.
kernel_event_ex EventOfType(event_type type);

// Queues one event of each given type in the driver.
void PushEvents(quorvane::CEmulatedDriver& driver, const std::vector<event_type>& types);

// A machine for the module: the emulated driver in a fresh system root, the agent in a
// sandbox with its client directory, and the host's configuration store and local hub. Every
// override and record of the host is reset when it goes.
class HostScene {
public:
    HostScene();
    ~HostScene();

    HostScene(const HostScene&) = delete;
    HostScene& operator=(const HostScene&) = delete;

    quorvane::CEmulatedDriver& Driver() { return m_emu.Driver(); }
    const HostRoot& SystemRoot() const { return m_emu.Root(); }
    const AgentSandbox& Agent() const { return m_agent; }
    std::string ClientDir() const { return m_agent.RootDir() + "/client"; }
    CConfig& Config() const { return *m_pConfig; }
    CIpc& Hub() const { return *m_pHub; }
    zyn::CLogCapture& Log() { return m_log; }

    // Lists the driver as loaded, installed by this agent, and queues one event of each type.
    void LoadDriverWithEvents(const std::vector<event_type>& types);
    void PushEvents(const std::vector<event_type>& types);

private:
    ScopedOwnProcessTree m_processes;
    ScopedEmulatedDriver m_emu;
    AgentSandbox m_agent;
    CConfig* m_pConfig;
    CIpc* m_pHub;
    zyn::CLogCapture m_log;
};

}  // namespace sgtest
