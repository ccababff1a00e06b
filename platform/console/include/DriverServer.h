#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CertificateAuthority.h"

namespace console {

// The driver download server for local runs: serves the files of one directory (driver images
// and their ".md5" digests, laid out as "<version>/<ko sub path>") below
// "/download/linux64/Quorvane/" over HTTPS on a loopback port, with a server certificate of the
// given authority, and reports every request as one line.
class CDriverServer {
public:
    using RequestLog = std::function<void(const std::string& line)>;

    static constexpr char kDownloadBase[] = "/download/linux64/Quorvane/";

    CDriverServer(const std::string& directory, const CCertificateAuthority& authority,
                  RequestLog log);
    // With a server certificate and key (PEM files) made beforehand, by the run's authority.
    CDriverServer(const std::string& directory, const std::string& certFile,
                  const std::string& keyFile, RequestLog log);
    ~CDriverServer();

    CDriverServer(const CDriverServer&) = delete;
    CDriverServer& operator=(const CDriverServer&) = delete;

    // Port 0 lets the system pick one. False, with the reason, when the directory cannot be
    // served or the port cannot be had.
    bool Start(uint16_t port, std::string& error);
    // Where clients connect: "127.0.0.1:<port>".
    std::string HostPort() const;

private:
    void Listen();

    std::string m_strDirectory;
    RequestLog m_log;
    std::unique_ptr<httplib::SSLServer> m_pServer;
    int m_nPort = -1;
    std::thread m_thread;
};

}  // namespace console
