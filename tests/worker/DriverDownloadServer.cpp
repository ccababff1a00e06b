/*
 * Answers driver image and digest requests on a loopback port, either correctly or with one chosen
 * fault, so that tests can watch how a client copes. The constructor registers the routes, binds,
 * starts the listening thread and waits for the accept loop; the destructor raises the stop flag,
 * wakes stalled handlers, stops the server and joins. A request goes through Serve, which logs the
 * path and copies the image under the mutex, then to the digest or image handler. The fault and
 * the byte counters are atomics, so a test can set or read them while handlers run. RefusingPort
 * is separate and needs no thread.
 */
#include "DriverDownloadServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace sgtest {

namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kBasePrefix[] = "/download/linux64/Quorvane/";
constexpr char kMirrorPrefix[] = "/mirror/";
// Serve reads this capture group back as matches[1]. It needs at least one character, so a request
// for the bare prefix matches no route.
constexpr char kRouteTail[] = "(.+)";
constexpr char kDigestSuffix[] = ".md5";
constexpr char kTextType[] = "text/plain";
constexpr char kImageType[] = "application/octet-stream";
constexpr int kNotFound = 404;
// WRONG_DIGEST publishes the MD5 of these bytes. The octal escape ends after three digits, so the
// E stays a letter; a hexadecimal escape would swallow it.
constexpr char kAnotherImage[] = "\177ELF another build";
constexpr std::size_t kOversizedPadding = 1 << 20;
constexpr char kPaddingAround[] = " \t\n ";
constexpr std::size_t kEndlessChunk = 1 << 16;
// Where even the endless image gives up, so that a client without a size bound fails a test
// quickly instead of filling the disk.
constexpr unsigned long long kEndlessGiveUp = 512ull << 20;
constexpr std::chrono::seconds kStallBound(60);
constexpr std::chrono::seconds kStartBound(5);
constexpr std::chrono::milliseconds kStartPoll(1);

const char kHexDigits[] = "0123456789abcdef";

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Upper(std::string text)
{
    // The parameter is an unsigned char because toupper is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::unique_ptr<httplib::Server> MakeServer(const TestCertificateAuthority& authority,
                                            DriverDownloadServer::Transport transport)
{
    // A plain server needs no certificate, so the authority goes unused here.
    if (transport == DriverDownloadServer::PLAIN) {
        return std::make_unique<httplib::Server>();
    }
    const CertifiedKey server = authority.IssueLoopbackServer();
    // The server context takes its own references to both.
    return std::make_unique<httplib::SSLServer>(server.cert.get(), server.key.get());
}

}  // namespace

std::string Md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        ADD_FAILURE() << "MD5 failed";
        // ADD_FAILURE marks the running test as failed but lets it go on, so callers still need a
        // value back.
        return std::string();
    }
    std::string hex;
    // High half first: the byte 0xa7 is 167, 167 >> 4 is 10 and gives 'a', 167 & 0xf is 7 and
    // gives '7'. The 16 bytes of an MD5 make 32 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHexDigits[digest[i] >> 4];
        hex += kHexDigits[digest[i] & 0xf];
    }
    return hex;
}

DriverDownloadServer::DriverDownloadServer(const TestCertificateAuthority& authority,
                                           Transport transport)
    : m_pServer(MakeServer(authority, transport)),
      m_nPort(-1),
      m_fault(DownloadFault::NONE),
      m_endlessBytes(0),
      m_stalledBytes(0),
      m_nDigestsServed(0),
      m_bStopping(false)
{
    Route();
    // Binding happens here and not on the thread, so the port is known to HostPort as soon as the
    // constructor returns.
    m_nPort = m_pServer->bind_to_any_port(kLoopback);
    EXPECT_GT(m_nPort, 0) << "download server could not bind";
    m_thread = std::thread(&DriverDownloadServer::Listen, this);
    // A stop before the accept loop runs would be lost and leave the loop running for ever.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!m_pServer->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStartPoll);
    }
    EXPECT_TRUE(m_pServer->is_running()) << "download server did not start";
}

DriverDownloadServer::~DriverDownloadServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex: otherwise Stall could test the flag, miss the notification that
        // follows and sleep on for its whole bound.
        m_bStopping = true;
    }
    m_stopped.notify_all();
    // The join waits for listen_after_bind, which waits for its handlers. Without the wake-up
    // before it, one stalled handler could hold the destructor for up to 60 seconds.
    m_pServer->stop();
    m_thread.join();
}

void DriverDownloadServer::Listen()
{
    // A client that gives up makes the next write fail; with SIGPIPE blocked on the server's
    // threads (the handler threads inherit the mask) that is an EPIPE, not the end of the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    m_pServer->listen_after_bind();
}

void DriverDownloadServer::Route()
{
    m_pServer->Get(std::string(kBasePrefix) + kRouteTail,
                   [this](const httplib::Request& request, httplib::Response& response) {
                       Serve(request, response, false);
                   });
    m_pServer->Get(std::string(kMirrorPrefix) + kRouteTail,
                   [this](const httplib::Request& request, httplib::Response& response) {
                       Serve(request, response, true);
                   });
}

void DriverDownloadServer::Publish(const std::string& version, const std::string& koSubPath,
                                   const std::string& image)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Version "1.0" and sub path "a.ko" give the key "1.0/a.ko", the same text the routes capture.
    // Publishing a key again replaces its image.
    m_images[version + "/" + koSubPath] = image;
}

// Changes the fault alone: the count of served digests and the byte counters keep running for the
// life of the server.
void DriverDownloadServer::SetFault(DownloadFault fault)
{
    m_fault = fault;
}

void DriverDownloadServer::SetRedirectOrigin(const std::string& origin)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirectOrigin = origin;
}

std::string DriverDownloadServer::HostPort() const
{
    return std::string(kLoopback) + ":" + std::to_string(m_nPort);
}

std::vector<std::string> DriverDownloadServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool DriverDownloadServer::WasAskedFor(const std::string& pathSuffix) const
{
    // Works on a copy, so the mutex is not held during the search. The match is on the end of the
    // path: a request for "a.ko.md5" does not count as one for "a.ko".
    const std::vector<std::string> requests = Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const std::string& path) { return EndsWith(path, pathSuffix); });
}

unsigned long long DriverDownloadServer::StalledBytesSent() const
{
    return m_stalledBytes;
}

unsigned long long DriverDownloadServer::EndlessBytesSent() const
{
    return m_endlessBytes;
}

// Faults apply to the published paths; the mirror serves the same files faithfully.
void DriverDownloadServer::Serve(const httplib::Request& request, httplib::Response& response,
                                 bool mirror)
{
    const std::string below = request.matches[1];
    const bool digest = EndsWith(below, kDigestSuffix);
    // sizeof counts the terminating zero, so it is 5 for ".md5" and the + 1 takes that back:
    // "1.0/a.ko.md5" has 12 characters, 12 - 5 + 1 is 8, which leaves "1.0/a.ko".
    const std::string key =
        digest ? below.substr(0, below.size() - sizeof kDigestSuffix + 1) : below;
    std::string image;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the lookup, so requests that end in a 404 show up in Requests too.
        m_requests.push_back(request.path);
        const auto found = m_images.find(key);
        if (found == m_images.end()) {
            response.status = kNotFound;
            return;
        }
        // Copied so that the lock ends before the handlers run: Stall takes the same mutex, which
        // is not recursive.
        image = found->second;
    }
    // A mirror request counts as faultless here, or the redirected client would be redirected
    // again and again.
    const DownloadFault fault = mirror ? DownloadFault::NONE : m_fault.load();
    if ((digest && fault == DownloadFault::REDIRECTED_DIGEST) ||
        (!digest && fault == DownloadFault::REDIRECTED_IMAGE)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The suffix is still part of the captured path, so a redirected digest leads to the
        // mirror's digest and not to its image. Until an origin is set, the location is a bare
        // path that the client resolves against this server.
        response.set_redirect(m_redirectOrigin + kMirrorPrefix + below);
        return;
    }
    if (digest) {
        ServeDigest(image, response);
    } else {
        ServeImage(image, response);
    }
}

void DriverDownloadServer::ServeDigest(const std::string& image, httplib::Response& response)
{
    DownloadFault fault = m_fault.load();
    // Withdrawn after the first answer: later requests find no digest.
    if (fault == DownloadFault::DIGEST_WITHDRAWN && m_nDigestsServed++ > 0) {
        // The test sees the count before the increment: 0 for the first request, which gets its
        // digest from the default case, and 1 for the second, which becomes a 404.
        fault = DownloadFault::NO_DIGEST;
    }
    switch (fault) {
        case DownloadFault::NO_DIGEST:
            response.status = kNotFound;
            return;
        case DownloadFault::WRONG_DIGEST:
            response.set_content(Md5Hex(kAnotherImage), kTextType);
            return;
        case DownloadFault::UPPER_CASE_DIGEST:
            response.set_content(Upper(Md5Hex(image)), kTextType);
            return;
        case DownloadFault::PADDED_DIGEST:
            response.set_content(kPaddingAround + Md5Hex(image) + kPaddingAround, kTextType);
            return;
        case DownloadFault::OVERSIZED_DIGEST:
            response.set_content(std::string(kOversizedPadding, ' ') + Md5Hex(image), kTextType);
            return;
        case DownloadFault::EMPTY_DIGEST:
            response.set_content(" \n", kTextType);
            return;
        case DownloadFault::STALLED_DIGEST:
            // The response is only written once the handler returns, so the client receives not
            // even a status line while this waits.
            Stall();
            return;
        // Image faults and redirects end up here as well, since they leave the digest itself
        // correct.
        default:
            response.set_content(Md5Hex(image) + "\n", kTextType);
            return;
    }
}

void DriverDownloadServer::ServeImage(const std::string& image, httplib::Response& response)
{
    const DownloadFault fault = m_fault.load();
    if (fault == DownloadFault::TRUNCATED_IMAGE) {
        // A provider that gives up makes the server close the connection mid-body.
        const std::size_t half = image.size() / 2;
        // The announced length is that of the whole image, so the client can tell that bytes are
        // missing. The lambda owns a copy of the image because it runs after Serve has returned.
        response.set_content_provider(
            image.size(), kImageType,
            [image, half](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // With 9 bytes half is 4: the first call, at offset 0, writes at most 4 bytes, and
                // the call at offset 4 returns false with 5 bytes still owed.
                return offset < half &&
                       sink.write(image.data() + offset, std::min(length, half - offset));
            });
        return;
    }
    if (fault == DownloadFault::STALLED_IMAGE) {
        const std::size_t half = image.size() / 2;
        response.set_content_provider(
            image.size(), kImageType,
            [this, image, half](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= half) {
                    Stall();
                    return false;
                }
                const std::size_t part = std::min(length, half - offset);
                // Counted before the write, so a test may see the count rise a moment before the
                // bytes leave.
                m_stalledBytes.fetch_add(part);
                return sink.write(image.data() + offset, part);
            });
        return;
    }
    if (fault == DownloadFault::ENDLESS_IMAGE) {
        // Chunked, because an endless body has no length to announce.
        response.set_chunked_content_provider(kImageType, [this](std::size_t,
                                                                 httplib::DataSink& sink) {
            static const std::string s_chunk(kEndlessChunk, 'x');
            {
                // The lock covers the flag only. Held across the write, it would let a slow client
                // block the destructor and the other requests.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_bStopping) {
                    return false;
                }
            }
            // The limit is 8192 chunks of 64 KiB, summed over all requests and not per connection.
            if (m_endlessBytes >= kEndlessGiveUp || !sink.write(s_chunk.data(), s_chunk.size())) {
                return false;
            }
            m_endlessBytes += s_chunk.size();
            return true;
        });
        return;
    }
    response.set_content(image, kImageType);
}

void DriverDownloadServer::Stall()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait releases the mutex, so other requests go on meanwhile. The predicate covers
    // spurious wake-ups and a stop that came before the wait began.
    m_stopped.wait_for(lock, kStallBound, [this] { return m_bStopping; });
}

RefusingPort::RefusingPort() : m_nFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_nPort(-1)
{
    // Zeroed, so the port passed to bind is 0 and the system picks a free one; getsockname then
    // overwrites the structure with the real port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // After a failure the port stays -1 and the test is marked as failed.
        ADD_FAILURE() << "no refusing port: " << std::strerror(errno);
        return;
    }
    m_nPort = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    // The descriptor stays open until here, which keeps the port taken: no other process can start
    // listening on it during the test.
    if (m_nFd >= 0) {
        close(m_nFd);
    }
}

std::string RefusingPort::HostPort() const
{
    return std::string(kLoopback) + ":" + std::to_string(m_nPort);
}

}  // namespace sgtest
