#include "DriverServer.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace console {

namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr std::chrono::seconds kStartBound(5);
constexpr std::chrono::milliseconds kStartPoll(1);

std::string RequestLine(const httplib::Request& request, const httplib::Response& response)
{
    return request.method + " " + request.path + " " + std::to_string(response.status) + " " +
           std::to_string(response.body.size()) + " bytes from " + request.remote_addr;
}

}  // namespace

CDriverServer::CDriverServer(const std::string& directory, const CCertificateAuthority& authority,
                             RequestLog log)
    : m_strDirectory(directory), m_log(std::move(log))
{
    const CertifiedKey server = authority.IssueLoopbackServer();
    // The server's context takes its own references to both.
    m_pServer = std::make_unique<httplib::SSLServer>(server.cert.get(), server.key.get());
}

CDriverServer::CDriverServer(const std::string& directory, const std::string& certFile,
                             const std::string& keyFile, RequestLog log)
    : m_strDirectory(directory),
      m_log(std::move(log)),
      m_pServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()))
{
}

CDriverServer::~CDriverServer()
{
    if (m_thread.joinable()) {
        m_pServer->stop();
        m_thread.join();
    }
}

bool CDriverServer::Start(uint16_t port, std::string& error)
{
    if (!m_pServer->is_valid()) {
        error = "no TLS context for the server certificate";
        return false;
    }
    // The mount refuses request paths that climb out of the directory.
    if (!m_pServer->set_mount_point(kDownloadBase, m_strDirectory)) {
        error = "cannot serve " + m_strDirectory + ": not a directory";
        return false;
    }
    m_pServer->set_logger(
        [this](const httplib::Request& request, const httplib::Response& response) {
            m_log(RequestLine(request, response));
        });
    m_nPort = port == 0 ? m_pServer->bind_to_any_port(kLoopback)
                        : (m_pServer->bind_to_port(kLoopback, port) ? port : -1);
    if (m_nPort <= 0) {
        error = "cannot listen on " + std::string(kLoopback) + ":" + std::to_string(port);
        return false;
    }
    m_thread = std::thread(&CDriverServer::Listen, this);
    // A stop before the accept loop runs would be lost and leave the loop running for ever.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!m_pServer->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStartPoll);
    }
    if (!m_pServer->is_running()) {
        error = "the server did not start";
        return false;
    }
    return true;
}

std::string CDriverServer::HostPort() const
{
    return std::string(kLoopback) + ":" + std::to_string(m_nPort);
}

void CDriverServer::Listen()
{
    // A client that gives up makes the next write fail; with SIGPIPE blocked on the server's
    // threads (its handler threads inherit the mask) that is an EPIPE, not the end of the run.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    m_pServer->listen_after_bind();
}

}  // namespace console
