#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sgfuzz {

// The driver download server of a fuzz process, over plain HTTP on a loopback port the system
// picks: whatever is asked for, a path ending in ".md5" gets the published digest text and any
// other path the published image, each as set for the current input; what is not published
// answers 404. One serves the whole process (TheDriverServer), as the agent's server does.
class DriverServer {
public:
    DriverServer();
    ~DriverServer();

    DriverServer(const DriverServer&) = delete;
    DriverServer& operator=(const DriverServer&) = delete;

    void Publish(bool hasDigest, const std::string& digest, bool hasImage,
                 const std::string& image);
    // "http://127.0.0.1:<port>", the INI setting's value.
    std::string Origin() const;

private:
    void Serve(const httplib::Request& request, httplib::Response& response);

    httplib::Server m_server;
    int m_nPort;
    std::mutex m_mutex;
    bool m_bHasDigest;     // guarded by m_mutex
    std::string m_digest;  // guarded by m_mutex
    bool m_bHasImage;      // guarded by m_mutex
    std::string m_image;   // guarded by m_mutex
    std::thread m_thread;
};

DriverServer& TheDriverServer();

// The MD5 of the bytes in lower-case hexadecimal, as the download server publishes it.
std::string Md5Hex(const std::string& bytes);

// The INI line naming the server.
std::string DownloadServerSetting(const DriverServer& server);

}  // namespace sgfuzz
