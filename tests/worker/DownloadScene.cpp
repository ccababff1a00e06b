#include "DownloadScene.h"

#include <cstddef>

#include "worker/SelfGuardWorker.h"

namespace sgtest {

namespace {

constexpr char kElfHeader[] = "\177ELF\x02\x01\x01";
// Four slices of the host's digest procedure, the last one short.
constexpr std::size_t kImageSize = 3 * 51200 + 100;
constexpr char kServerKey[] = "driver_download_server=";

}  // namespace

std::string DriverImage()
{
    std::string image(kElfHeader);
    for (std::size_t i = image.size(); i < kImageSize; ++i) {
        image += static_cast<char>((i * 31 + i / 977) & 0xFF);
    }
    return image;
}

std::string ServerSetting(const std::string& server)
{
    return kServerKey + server + "\n";
}

DownloadScene::DownloadScene()
    : agent(), server(TrustedAuthority()), ini(ServerSetting(server.HostPort()))
{
    server.Publish(kDriverVersion, agent.KoSubPath(), DriverImage());
}

CSelfGuardWorker& DownloadScene::Worker()
{
    if (!worker) {
        agent.WriteModuleConfig(ini);
        worker = std::make_unique<ScopedWorker>();
    }
    return **worker;
}

DriverDownloadServer& DownloadScene::AddServer(const TestCertificateAuthority& authority,
                                               DriverDownloadServer::Transport transport)
{
    otherServer = std::make_unique<DriverDownloadServer>(authority, transport);
    otherServer->Publish(kDriverVersion, agent.KoSubPath(), DriverImage());
    return *otherServer;
}

}  // namespace sgtest
