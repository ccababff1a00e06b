#include "Braxell.h"

#include <memory>
#include <string>

#include "AgentHost.h"
#include "AgentLog.h"
#include "AgentStop.h"
#include "ConsoleProtocol.h"
#include "HealthReport.h"
#include "ShutdownMarker.h"
#include "ShutdownMsgHandler.h"
#include "module/ModuleSelfGuard.h"

namespace agent {

namespace {

constexpr char kLogSource[] = "agent/Braxell";
// The monitor's poll; the module takes two polls without a pass of its loop (one every one or
// two seconds) for a hang, so the period stays well above a pass.
constexpr int kHealthPollMs = 5000;

// From a started module to a destroyed one.
int RunModule(CAgentStop& stop, const AgentOptions& options)
{
    std::unique_ptr<CModuleSelfGuard> module(new CModuleSelfGuard());
    if (!module->StartWork()) {
        SG_LOG(zyn::ZYN_LOG_SEVERE, "the self guard module does not start");
        return kAgentFailed;
    }
    SG_LOG(zyn::ZYN_LOG_INFO, "self guard module started, agent root %s", options.root.c_str());
    while (stop.WaitFor(kHealthPollMs)) {
        ForwardHealth();
    }
    SG_LOG(zyn::ZYN_LOG_INFO, "stop requested");
    if (!module->StopWork()) {
        SG_LOG(zyn::ZYN_LOG_SEVERE, "the self guard module does not stop");
        return kAgentFailed;
    }
    if (!WriteShutdownMarker(ClientDir(options.root))) {
        SG_LOG(zyn::ZYN_LOG_ERROR, "cannot write %s",
               ShutdownMarkerPath(ClientDir(options.root)).c_str());
        return kAgentFailed;
    }
    module.reset();
    SG_LOG(zyn::ZYN_LOG_INFO, "stopped in order");
    return kAgentStopped;
}

}  // namespace

int RunAgent(const AgentOptions& options)
{
    CAgentStop stop;
    if (!stop.CatchStopSignals()) {
        SG_LOG(zyn::ZYN_LOG_SEVERE, "cannot catch the stop signals");
        return kAgentFailed;
    }
    CAgentHost host(options);
    std::string error;
    if (!host.Start(error)) {
        SG_LOG(zyn::ZYN_LOG_SEVERE, "host set-up failed: %s", error.c_str());
        return kAgentFailed;
    }
    const CShutdownMsgHandler shutdown(stop);
    if (!shutdown.Registered()) {
        SG_LOG(zyn::ZYN_LOG_SEVERE, "cannot register %s", console::kAgentShutdownMsg);
        return kAgentFailed;
    }
    return RunModule(stop, options);
}

}  // namespace agent
