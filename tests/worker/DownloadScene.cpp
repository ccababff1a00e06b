/*
 * Builds a test machine whose worker can download a driver image from a local TLS server. The
 * constructor publishes the image and writes the server's address into the INI text; the first
 * Worker() call saves that text and starts the worker, so tests adjust `ini` before then.
 */
#include "DownloadScene.h"

#include <cstddef>

#include "ModuleImage.h"
#include "worker/SelfGuardWorker.h"

namespace sgtest {

namespace {

// Four slices of the host's digest procedure, the last one short.
constexpr std::size_t kImageSize = 3 * 51200 + 100;
constexpr char kServerKey[] = "driver_download_server=";
constexpr char kTlsScheme[] = "https://";

}  // namespace

std::string DriverImage()
{
    const std::size_t payloadSize = kImageSize - quorvane::MakeModuleImage().size();
    std::string payload;
    for (std::size_t i = 0; i < payloadSize; ++i) {
        // 51200 is a multiple of 256, so i * 31 alone would repeat identically in each full slice;
        // i / 977 shifts the pattern so slices differ.
        payload += static_cast<char>((i * 31 + i / 977) & 0xFF);
    }
    return quorvane::MakeModuleImage(payload);
}

std::string ServerSetting(const std::string& server)
{
    return kServerKey + server + "\n";
}

std::string ModuleUrlAt(const std::string& origin)
{
    return origin + "/download/linux64/Quorvane/" + kDriverVersion + "/kernel/" + kOsName +
           "/Quorvane.ko." + kKernelRelease;
}

DownloadScene::DownloadScene()
    : agent(), server(TrustedAuthority()), ini(ServerSetting(server.HostPort()))
{
    server.Publish(kDriverVersion, agent.KoSubPath(), DriverImage());
}

CSelfGuardWorker& DownloadScene::Worker()
{
    if (!worker) {
        // The config must be on disk before the worker is constructed; later edits to `ini` are
        // not written.
        agent.WriteModuleConfig(ini);
        worker = std::make_unique<ScopedWorker>();
    }
    return **worker;
}

DriverDownloadServer& DownloadScene::AddServer(const TestCertificateAuthority& authority,
                                               DriverDownloadServer::Transport transport)
{
    // A second call destroys the previous extra server, invalidating references to it.
    otherServer = std::make_unique<DriverDownloadServer>(authority, transport);
    otherServer->Publish(kDriverVersion, agent.KoSubPath(), DriverImage());
    return *otherServer;
}

std::string DownloadScene::ImageFailureText() const
{
    return "download driver bin fail from " + ModuleUrlAt(kTlsScheme + server.HostPort()) + ": ";
}

}  // namespace sgtest
