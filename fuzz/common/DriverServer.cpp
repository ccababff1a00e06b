/*
 * Serves a driver image and its digest over loopback HTTP from a background thread. Publish
 * replaces all four published fields under one mutex, and Serve answers under the same mutex, so a
 * response never mixes two publications. The helpers at the end compute the digest to publish and
 * the setting line that points the agent at the server.
 */
#include "common/DriverServer.h"

#include <openssl/evp.h>

#include "AlgorithmUtil.h"
#include "common/FuzzCheck.h"

namespace sgfuzz {

namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kAnyPath[] = ".*";
constexpr char kDigestSuffix[] = ".md5";
constexpr char kTextType[] = "text/plain";
constexpr char kImageType[] = "application/octet-stream";
constexpr int kNotFound = 404;
constexpr char kServerKey[] = "driver_download_server=";

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

DriverServer::DriverServer() : m_nPort(-1), m_bHasDigest(false), m_bHasImage(false)
{
    m_server.Get(kAnyPath, [this](const httplib::Request& request, httplib::Response& response) {
        Serve(request, response);
    });
    // Bound here rather than in the thread, so that Origin has its port as soon as the constructor
    // returns.
    m_nPort = m_server.bind_to_any_port(kLoopback);
    Require(m_nPort > 0, "the driver server binds a loopback port");
    // The socket listens from the bind on: requests wait in its backlog until the loop runs.
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
}

DriverServer::~DriverServer()
{
    // The thread's listen call returns only after stop, so joining first would wait forever.
    m_server.stop();
    m_thread.join();
}

void DriverServer::Publish(bool hasDigest, const std::string& digest, bool hasImage,
                           const std::string& image)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHasDigest = hasDigest;
    m_digest = digest;
    m_bHasImage = hasImage;
    m_image = image;
}

std::string DriverServer::Origin() const
{
    return std::string("http://") + kLoopback + ":" + std::to_string(m_nPort);
}

void DriverServer::Serve(const httplib::Request& request, httplib::Response& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool digest = EndsWith(request.path, kDigestSuffix);
    // Each kind has its own switch: with only an image published, "/a.md5" gets 404 and "/a" gets
    // the image.
    if (digest ? !m_bHasDigest : !m_bHasImage) {
        response.status = kNotFound;
        return;
    }
    response.set_content(digest ? m_digest : m_image, digest ? kTextType : kImageType);
}

DriverServer& TheDriverServer()
{
    static DriverServer s_server;
    return s_server;
}

std::string Md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) == 1,
            "MD5 of the image");
    // MD5 sets length to 16, so only those bytes of the larger buffer are converted.
    return zyn::CAlgorithmUtil::toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

std::string DownloadServerSetting(const DriverServer& server)
{
    return kServerKey + server.Origin() + "\n";
}

}  // namespace sgfuzz
