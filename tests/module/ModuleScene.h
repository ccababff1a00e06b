#pragma once

#include <memory>
#include <string>

#include "Ipc.h"
#include "worker/InstallScene.h"

class CModuleSelfGuard;

namespace sgtest {

constexpr char kTaskResultMessage[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";
constexpr char kErrorMessage[] = "T_MSG_QUORVANE_APPERROR";

// The module in a process with the host's services, as a host runs it: a machine to install
// protection on (the emulated driver, a download server, the loader stand-in), the agent's
// client directory, the local hub, and the module's INI file. The module object is made on
// first use; server messages go through the host's channel and its delivery thread, local
// messages through the hub and its thread. The sleeps of the test thread, and of the threads
// it starts, are recorded.
class ModuleScene {
public:
    ModuleScene();
    ~ModuleScene();

    ModuleScene(const ModuleScene&) = delete;
    ModuleScene& operator=(const ModuleScene&) = delete;

    CModuleSelfGuard& Module();
    std::string ClientDir() const;
    const zyn::CLogCapture& Log() const { return install.download.log; }
    zyn::test::CSleepRecorder& Sleeps() { return install.download.sleeps; }

    // Hands a message to the host's channel, or to the hub, and waits until it was handled.
    void DeliverServerMessage(const std::string& name, const std::string& body) const;
    void PublishLocalMessage(const std::string& name, const std::string& body) const;

    void DeliverClientConf(const std::string& conf) const;
    // The first client configuration: the guard thread gets past its start-up.
    void ReleaseStartUp() const;
    // A check task of the server; its acknowledgement is sent at once.
    void DeliverCheckTask(const std::string& cmdIdx, const std::string& command) const;
    // The server's install task, run to its result; false when no result came.
    bool InstallThroughTask(const std::string& cmdIdx) const;
    void DeliverPluginSwitch(const std::string& enabled) const;

    InstallScene install;

private:
    CIpc* m_pHub;
    std::unique_ptr<CModuleSelfGuard> m_pModule;
};

}  // namespace sgtest
