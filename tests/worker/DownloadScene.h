#pragma once

#include <memory>
#include <string>

#include "AgentSandbox.h"
#include "DriverDownloadServer.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "TrustedAuthority.h"

namespace sgtest {

// The kernel-module image the server publishes: a module the emulated driver loads, four digest
// slices long.
std::string DriverImage();
// The INI line that names a download server.
std::string ServerSetting(const std::string& server);
// The URL of the image for this kernel on the server of `origin` ("https://host:port").
std::string ModuleUrlAt(const std::string& origin);

// A machine with a driver download server: the sandbox, a TLS server of the trusted authority
// that publishes DriverImage() for this kernel, and the INI text naming it. The worker is made
// on first use, from the INI text as it stands then.
struct DownloadScene {
    DownloadScene();

    CSelfGuardWorker& Worker();
    // Publishes the image on a further server, which then stays up as long as the scene.
    DriverDownloadServer& AddServer(const TestCertificateAuthority& authority,
                                    DriverDownloadServer::Transport transport);
    // How the text of a failed image download from the scene's server begins; the cause
    // follows.
    std::string ImageFailureText() const;

    AgentSandbox agent;
    DriverDownloadServer server;
    std::string ini;
    zyn::test::CSleepRecorder sleeps;
    zyn::CLogCapture log;
    std::unique_ptr<DriverDownloadServer> otherServer;
    std::unique_ptr<RefusingPort> refusingPort;
    std::unique_ptr<ScopedWorker> worker;
};

}  // namespace sgtest
