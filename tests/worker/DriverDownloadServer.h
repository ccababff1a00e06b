#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestCertificates.h"

namespace sgtest {

// What the server does wrong, on demand.
enum class DownloadFault {
    NONE,
    NO_DIGEST,          // the ".md5" answers 404
    DIGEST_WITHDRAWN,   // the first ".md5" answers, every later one 404
    WRONG_DIGEST,       // the ".md5" names another image
    UPPER_CASE_DIGEST,  // the right digest in capital letters
    PADDED_DIGEST,      // the right digest between blanks and line feeds
    OVERSIZED_DIGEST,   // the right digest behind a megabyte of blanks
    EMPTY_DIGEST,       // the ".md5" answers 200 with blanks only
    REDIRECTED_DIGEST,  // the ".md5" answers 302 towards a copy of itself
    STALLED_DIGEST,     // the ".md5" answer never starts
    TRUNCATED_IMAGE,    // the image stops half-way through its announced length
    STALLED_IMAGE,      // half the image, then nothing until the server stops
    ENDLESS_IMAGE,      // the image never ends (the server gives up after 512 MiB)
    REDIRECTED_IMAGE,   // the image answers 302 towards a copy of itself
};

// The MD5 of the bytes in lower-case hexadecimal, as the download server publishes it.
std::string Md5Hex(const std::string& bytes);

// The driver download server on a loopback port the system picks: it serves
// "/download/linux64/Quorvane/<version>/<ko sub path>" and its ".md5" over TLS with a certificate
// of the given authority (or, as servers without TLS do, over plain HTTP).
class DriverDownloadServer {
public:
    enum Transport { TLS, PLAIN };

    explicit DriverDownloadServer(const TestCertificateAuthority& authority,
                                  Transport transport = TLS);
    ~DriverDownloadServer();

    DriverDownloadServer(const DriverDownloadServer&) = delete;
    DriverDownloadServer& operator=(const DriverDownloadServer&) = delete;

    void Publish(const std::string& version, const std::string& koSubPath,
                 const std::string& image);
    void SetFault(DownloadFault fault);
    // Where REDIRECTED_IMAGE sends the image: the mirror of this origin ("http://host:port")
    // instead of this server's own.
    void SetRedirectOrigin(const std::string& origin);

    // "127.0.0.1:<port>".
    std::string HostPort() const;
    // Request paths, oldest first.
    std::vector<std::string> Requests() const;
    bool WasAskedFor(const std::string& pathSuffix) const;
    // Image bytes a stalled image handed to the connection before it stalled.
    unsigned long long StalledBytesSent() const;
    // Bytes of the endless image handed to the connection so far.
    unsigned long long EndlessBytesSent() const;

private:
    void Route();
    void Serve(const httplib::Request& request, httplib::Response& response, bool mirror);
    void ServeDigest(const std::string& image, httplib::Response& response);
    void ServeImage(const std::string& image, httplib::Response& response);
    // Waits until the server stops, at most a bound well beyond any client time-out.
    void Stall();
    void Listen();

    std::unique_ptr<httplib::Server> m_pServer;
    int m_nPort;
    std::atomic<DownloadFault> m_fault;
    std::atomic<unsigned long long> m_endlessBytes;
    std::atomic<unsigned long long> m_stalledBytes;
    std::atomic<unsigned int> m_nDigestsServed;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_bStopping;                             // guarded by m_mutex
    std::map<std::string, std::string> m_images;  // guarded by m_mutex; key: path below the base
    std::string m_redirectOrigin;                 // guarded by m_mutex
    std::vector<std::string> m_requests;          // guarded by m_mutex
    std::thread m_thread;
};

// A loopback port that is bound but never listens, so that every connection is refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();

    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string HostPort() const;

private:
    int m_nFd;
    int m_nPort;
};

}  // namespace sgtest
