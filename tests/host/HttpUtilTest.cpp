/*
 * Drives the HTTP client behind GetHttpInstance() against real servers on loopback ports, started
 * within the test process. A test fills an HttpRequestInfo, passes it to HttpGet or HttpDownload,
 * and reads the outcome from the same record: status, curl code, system error, failure text, and
 * the body in memory or in a local file. The fixture owns a plain server with a path for each kind
 * of answer, while a TLS server and a stalling listener serve single tests. Handlers that hold
 * back their answer wait on a flag which the server's destructor sets, so that shutting down does
 * not take their full time.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CertificateAuthority.h"
#include "HttpUtil.h"
#include "StopEvent.h"
#include "WaitUntil.h"
#include "common/Fixture.h"
#include "common/StallingListener.h"

namespace {

// Given as a number, so no name lookup takes part; the same text serves as the no_proxy entry.
constexpr char kHost[] = "127.0.0.1";
constexpr char kBodyPath[] = "/body";
constexpr char kDigestPath[] = "/digest";
constexpr char kCapPath[] = "/cap";
constexpr char kOverCapPath[] = "/over-cap";
constexpr char kNotModifiedPath[] = "/not-modified";
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef";
constexpr char kMissingPath[] = "/missing";
constexpr char kSlowPath[] = "/slow";
constexpr char kRedirectPath[] = "/redirect";
constexpr char kStalledBodyPath[] = "/stalled-body";
// Its length is also the exact size expected of a partly downloaded file.
constexpr char kFirstChunk[] = "the first part of an image";
constexpr int kNotModified = 304;
// Well below the 5000 ms a slow handler holds its answer, so the client gives up first.
constexpr int kShortTimeoutMs = 300;
constexpr std::chrono::milliseconds kServerStartLimit{5000};
// The slow handler's own bound, far beyond the client's time-out.
constexpr std::chrono::milliseconds kSlowHandlerLimit{5000};

// As 7 and 256 have no common factor, each full run of 256 bytes holds every byte value once, zero
// included, which shows up text handling. The i / 256 term shifts neighbouring runs against each
// other: byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1. A lost or repeated block therefore
// changes the content.
std::string BinaryBody()
{
    std::string body;
    for (int i = 0; i < 200000; ++i) {
        body += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return body;
}

// A cpp-httplib server on a loopback port the system chooses, with a handler per case.
class LoopbackServer {
public:
    // The handlers are registered before the server listens. Binding happens on this thread, so
    // the port is known before the accepting thread starts.
    LoopbackServer()
    {
        m_server.Get(kBodyPath, [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(m_body, "application/octet-stream");
        });
        m_server.Get(kMissingPath, [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        m_server.Get(kDigestPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kDigest, "text/plain");
        });
        // Exactly at the cap, and the next handler one byte above it, so the pair pins the
        // boundary.
        m_server.Get(kCapPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(zyn::kHttpGetMaxBodyBytes, 'c'), "text/plain");
        });
        m_server.Get(kOverCapPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(zyn::kHttpGetMaxBodyBytes + 1, 'c'), "text/plain");
        });
        m_server.Get(kRedirectPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(kDigestPath);
        });
        // A status of the 3xx range that names no place to go to, so there is nothing to follow
        // even when redirects are allowed.
        m_server.Get(kNotModifiedPath, [](const httplib::Request&, httplib::Response& response) {
            response.status = kNotModified;
        });
        m_server.Get(kSlowPath, [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate lets a handler that arrives after the release go on at once, and keeps
            // a spurious wake-up from ending the wait.
            m_released.wait_for(lock, kSlowHandlerLimit, [this] { return m_bRelease; });
            response.set_content("late", "text/plain");
        });
        // Sends a first part of the body, then nothing until released.
        m_server.Get(kStalledBodyPath, [this](const httplib::Request&,
                                              httplib::Response& response) {
            // A chunked answer announces no length, so the client cannot know how much is still to
            // come.
            response.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    // The offset counts the bytes written so far, so it is zero in the first call
                    // and the second one goes on to the wait.
                    if (offset == 0) {
                        return sink.write(kFirstChunk, sizeof kFirstChunk - 1);
                    }
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_released.wait_for(lock, kSlowHandlerLimit, [this] { return m_bRelease; });
                    // Ends the body properly; without it the provider would be called again.
                    sink.done();
                    return true;
                });
        });
        m_nPort = m_server.bind_to_any_port(kHost);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
        // The deadline also covers a failed bind, where the server never runs. The constructor
        // then returns, and Running() tells.
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~LoopbackServer()
    {
        {
            // Set under the mutex so that a handler between its check of the flag and its sleep
            // cannot miss the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRelease = true;
        }
        m_released.notify_all();
        // Comes after the release, because a handler still waiting would hold up the join until
        // its own limit.
        m_server.stop();
        m_thread.join();
    }

    // The handlers and the thread hold the address of this object, so it must stay where it was
    // built.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The path must begin with a slash, as it directly follows the port.
    std::string Url(const std::string& path) const
    {
        return std::string("http://") + kHost + ":" + std::to_string(m_nPort) + path;
    }
    const std::string& Body() const { return m_body; }
    bool Running() const { return m_nPort > 0 && m_server.is_running(); }

private:
    httplib::Server m_server;
    // Constant from construction on, so server threads and the test read it without the lock.
    const std::string m_body = BinaryBody();
    int m_nPort = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    // Guarded by m_mutex; once true it stays so.
    bool m_bRelease = false;
};

class HttpUtilTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so a server that did not start is reported as that
    // and not as a failed request.
    void SetUp() override { ASSERT_TRUE(m_server.Running()); }

    // Only the address is set; what a test does not change afterwards keeps the record's defaults.
    HttpRequestInfo Request(const std::string& path) const
    {
        HttpRequestInfo request;
        request.httpInfo.strUrl = m_server.Url(path);
        return request;
    }

    // A proxy from the environment must not take the loopback requests elsewhere.
    sgtest::ScopedEnv m_noProxy{"no_proxy", kHost};
    // Declared after the proxy setting, so it starts when that is in place and is gone before it
    // is undone.
    LoopbackServer m_server;
    sgtest::TempDir m_dir;
};

TEST_F(HttpUtilTest, GetStoresTheBodyAndTheCodes)
{
    HttpRequestInfo request = Request(kDigestPath);
    ASSERT_TRUE(GetHttpInstance()->HttpGet(request));
    EXPECT_EQ(request.httpInfo.strResponse, kDigest);
    EXPECT_EQ(request.httpInfo.nHttpCode, 200);
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_OK);
}

TEST_F(HttpUtilTest, GetKeepsABodyUpToTheCapAndFailsOnALargerOne)
{
    struct Case {
        const char* path;
        bool ok;
    };
    // The binary body of 200000 bytes is expected to fail as well, so the test relies on the cap
    // being lower than that.
    const Case cases[] = {{kCapPath, true}, {kOverCapPath, false}, {kBodyPath, false}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        HttpRequestInfo request = Request(item.path);
        EXPECT_EQ(GetHttpInstance()->HttpGet(request), item.ok);
        // Holds for the failing cases too: what is kept of an oversized answer must not exceed the
        // cap.
        EXPECT_LE(request.httpInfo.strResponse.size(), zyn::kHttpGetMaxBodyBytes);
    }
}

TEST_F(HttpUtilTest, ErrorStatusFailsUnlessToleratedByTheRequest)
{
    HttpRequestInfo strict = Request(kMissingPath);
    EXPECT_FALSE(GetHttpInstance()->HttpGet(strict));
    // The status is recorded although the call failed, so a caller can tell a 404 from a lost
    // connection.
    EXPECT_EQ(strict.httpInfo.nHttpCode, 404);

    HttpRequestInfo tolerant = Request(kMissingPath);
    tolerant.bFailOnHttpError = false;
    EXPECT_TRUE(GetHttpInstance()->HttpGet(tolerant));
    EXPECT_EQ(tolerant.httpInfo.nHttpCode, 404);
    // A tolerated error status also keeps the body that came with it.
    EXPECT_EQ(tolerant.httpInfo.strResponse, "not here");
}

TEST_F(HttpUtilTest, RedirectIsFollowedOnlyWhenAllowedAndOneNotFollowedFails)
{
    struct Case {
        const char* path;
        bool follow;
        bool ok;
        int status;
    };
    // A 302 fails when redirects are not followed, and a 304 fails even when they are, so a 3xx as
    // the final status is no success.
    const Case cases[] = {
        {kRedirectPath, true, true, 200},
        {kRedirectPath, false, false, 302},
        {kNotModifiedPath, true, false, kNotModified},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.path) + (item.follow ? " followed" : " kept"));
        HttpRequestInfo get = Request(item.path);
        get.bFollowRedirect = item.follow;
        EXPECT_EQ(GetHttpInstance()->HttpGet(get), item.ok);
        EXPECT_EQ(get.httpInfo.nHttpCode, item.status);
        // The digest may appear only after a success; a body that came with the redirect itself
        // must not be taken for it.
        EXPECT_EQ(get.httpInfo.strResponse == kDigest, item.ok);

        HttpRequestInfo download = Request(item.path);
        download.bFollowRedirect = item.follow;
        download.httpInfo.strLocalFile = m_dir / "digest.md5";
        EXPECT_EQ(GetHttpInstance()->HttpDownload(download), item.ok);
        // The file exists exactly when the download succeeded, so a redirect's own answer is not
        // left on disk.
        EXPECT_EQ(sgtest::Exists(download.httpInfo.strLocalFile), item.ok);
    }
}

// A link at the download's file is not written through, dangling or not.
TEST_F(HttpUtilTest, DownloadIsNeverWrittenThroughALink)
{
    const sgtest::TempDir outside;
    // The two links do different harm when followed: through a dangling one a file would be
    // created outside the directory, through the other an existing file would be overwritten.
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        const std::string target = outside / (dangling ? "missing" : "kept");
        if (!dangling) {
            sgtest::WriteFile(target, "kept");
        }
        const std::string local = m_dir / (dangling ? "dangling" : "linked");
        sgtest::Symlink(target, local);
        HttpRequestInfo download = Request(kBodyPath);
        download.httpInfo.strLocalFile = local;
        EXPECT_FALSE(GetHttpInstance()->HttpDownload(download));
        // The error Linux gives when a file is opened without following links and the last part of
        // its path is one.
        EXPECT_EQ(download.httpInfo.nOsError, ELOOP);
        if (dangling) {
            EXPECT_FALSE(sgtest::Exists(target));
        } else {
            EXPECT_EQ(sgtest::ReadFile(target), "kept");
        }
    }
}

TEST_F(HttpUtilTest, ServerSlowerThanTheTimeOutFailsWithinIt)
{
    HttpRequestInfo request = Request(kSlowPath);
    request.httpInfo.nTimeout = kShortTimeoutMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetHttpInstance()->HttpGet(request));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_OPERATION_TIMEDOUT);
    // Half the handler's limit is 2500 ms: ample room for a slow machine above the 300 ms
    // time-out, yet too short for the handler to have answered by itself.
    EXPECT_LT(elapsed, kSlowHandlerLimit / 2);
}

TEST_F(HttpUtilTest, DownloadWritesTheBodyToTheLocalFile)
{
    HttpRequestInfo request = Request(kBodyPath);
    request.httpInfo.strLocalFile = m_dir / "image.ko";
    ASSERT_TRUE(GetHttpInstance()->HttpDownload(request));
    EXPECT_EQ(sgtest::ReadFile(request.httpInfo.strLocalFile), m_server.Body());
    EXPECT_EQ(request.httpInfo.nHttpCode, 200);
    // A download puts the body in the file only and does not also hold it in memory.
    EXPECT_TRUE(request.httpInfo.strResponse.empty());
}

TEST_F(HttpUtilTest, FailedDownloadLeavesNoFileBehind)
{
    struct Case {
        const char* path;
        int timeoutMs;
    };
    // The first case fails by its status long before its generous time-out, the second by the
    // time-out itself.
    const Case cases[] = {{kMissingPath, 30000}, {kSlowPath, kShortTimeoutMs}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        HttpRequestInfo request = Request(item.path);
        request.httpInfo.nTimeout = item.timeoutMs;
        request.httpInfo.strLocalFile = m_dir / "image.ko";
        // An older file at the same place must go too, or a caller could take it for the result of
        // the failed download.
        sgtest::WriteFile(request.httpInfo.strLocalFile, "an older image");
        EXPECT_FALSE(GetHttpInstance()->HttpDownload(request));
        EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
    }
}

TEST_F(HttpUtilTest, DownloadToAnUnwritablePathFailsWithTheOsError)
{
    HttpRequestInfo request = Request(kBodyPath);
    request.httpInfo.strLocalFile = m_dir / "no-such-dir/image.ko";
    EXPECT_FALSE(GetHttpInstance()->HttpDownload(request));
    // The missing directory is reported through the system's error number, and it is not created
    // on the way.
    EXPECT_EQ(request.httpInfo.nOsError, ENOENT);
    EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
}

TEST_F(HttpUtilTest, RefusedConnectionFailsWithTheCurlCode)
{
    HttpRequestInfo request;
    {
        // Lives just long enough to yield a port that was really bound; after this block nothing
        // listens there and the connection is refused.
        LoopbackServer gone;
        request.httpInfo.strUrl = gone.Url(kBodyPath);
    }
    request.httpInfo.strLocalFile = m_dir / "image.ko";
    EXPECT_FALSE(GetHttpInstance()->HttpDownload(request));
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
}

// A TLS server on a loopback port whose certificate comes from an authority of its own, which
// no request here trusts.
class UntrustedTlsServer {
public:
    // Starts up like the plain server: handler first, then bind, then listen on a thread, with a
    // bounded wait until it runs.
    UntrustedTlsServer() : m_authority("untrusted test authority")
    {
        const console::CertifiedKey identity = m_authority.IssueLoopbackServer();
        // Created here and not as a plain member, because it needs the certificate issued just
        // before.
        m_pServer = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
        m_pServer->Get(kDigestPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kDigest, "text/plain");
        });
        m_nPort = m_pServer->bind_to_any_port(kHost);
        m_thread = std::thread([this] { m_pServer->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
        while (!m_pServer->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~UntrustedTlsServer()
    {
        // Needs no release first, as its one handler answers at once. The thread must be joined
        // before the server it runs on is destroyed.
        m_pServer->stop();
        m_thread.join();
    }

    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    std::string Url(const std::string& path) const
    {
        return std::string("https://") + kHost + ":" + std::to_string(m_nPort) + path;
    }

private:
    const console::CCertificateAuthority m_authority;
    std::unique_ptr<httplib::SSLServer> m_pServer;
    int m_nPort = -1;
    std::thread m_thread;
};

std::string PortOf(const std::string& url)
{
    return url.substr(url.rfind(':') + 1, url.find('/', url.rfind(':')) - url.rfind(':') - 1);
}

// A text shorter than the start compares unequal, so it gives false without a check of its own.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The record tells a person why a request failed, in the transport's words with its peer or
// bound, and is empty again after a success.
TEST_F(HttpUtilTest, FailureNamesItsCause)
{
    std::string refusedUrl;
    {
        // Destroyed at the end of the block, which leaves an address where the connection is
        // refused.
        LoopbackServer gone;
        refusedUrl = gone.Url(kBodyPath);
    }
    const UntrustedTlsServer untrusted;
    // The path is given only to form an address from which the port can be cut.
    const std::string peer = std::string(kHost) + " port " + PortOf(m_server.Url("/"));
    // One request and the failure text it must leave; an empty text means that the call must
    // succeed.
    struct Case {
        const char* name;
        std::string url;
        bool download;
        std::function<void(HttpRequestInfo&)> adjust;
        std::string failure;
        bool whole;  // the text in full, or only its beginning
    };
    // For cases that run with the request as prepared.
    const auto none = [](HttpRequestInfo&) {};
    const std::vector<Case> cases = {
        {"success", m_server.Url(kDigestPath), false, none, "", true},
        {"connection refused", refusedUrl, false, none,
         std::string("connection refused by ") + kHost + " port " + PortOf(refusedUrl), true},
        {"error status", m_server.Url(kMissingPath), false, none, "HTTP status 404", true},
        {"redirect kept", m_server.Url(kRedirectPath), false,
         [](HttpRequestInfo& request) { request.bFollowRedirect = false; },
         "HTTP status 302, a redirect not followed", true},
        {"slow server", m_server.Url(kSlowPath), false,
         [](HttpRequestInfo& request) { request.httpInfo.nTimeout = kShortTimeoutMs; },
         "timed out: no complete answer from " + peer + " within " +
             std::to_string(kShortTimeoutMs) + " ms",
         true},
        {"body over the memory bound", m_server.Url(kOverCapPath), false, none,
         "answer larger than the bound of " + std::to_string(zyn::kHttpGetMaxBodyBytes) + " bytes",
         true},
        {"download over the record's bound", m_server.Url(kBodyPath), true,
         [](HttpRequestInfo& request) { request.httpInfo.nMaxFileSize = 1000; },
         "answer larger than the bound of 1000 bytes", true},
        {"local file out of reach", m_server.Url(kBodyPath), true,
         [this](HttpRequestInfo& request) {
             // Replaces the path the loop has set, so the local file fails although the server
             // would answer.
             request.httpInfo.strLocalFile = m_dir / "no-such-dir/image.ko";
         },
         "cannot write the local file: no such file or directory", true},
        {"certificate of an unknown authority", untrusted.Url(kDigestPath), false, none,
         "certificate not trusted: ", false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        HttpRequestInfo request;
        request.httpInfo.strUrl = item.url;
        // Text from before, which a success must clear and a failure must replace.
        request.strFailure = "left by an earlier call";
        if (item.download) {
            request.httpInfo.strLocalFile = m_dir / "image.ko";
        }
        // Runs after the defaults are set, so that a case can override them.
        item.adjust(request);
        const bool ok = item.download ? GetHttpInstance()->HttpDownload(request)
                                      : GetHttpInstance()->HttpGet(request);
        // Ties result and text together: the call succeeds exactly when no failure is expected.
        EXPECT_EQ(ok, item.failure.empty());
        if (item.whole) {
            EXPECT_EQ(request.strFailure, item.failure);
        } else {
            // The words after this beginning are not fixed here, so only the beginning is
            // compared, and the next check asks that some detail follows it.
            EXPECT_TRUE(StartsWith(request.strFailure, item.failure)) << request.strFailure;
            EXPECT_GT(request.strFailure.size(), item.failure.size()) << "no detail";
        }
    }
}

// Uses the overload that reports errors without throwing and turns them into 0, so the size can be
// polled before the file exists.
std::uintmax_t SizeOf(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The transfer runs on a thread of its own while the test stops it.
using HttpUtilStopThreads = HttpUtilTest;

TEST_F(HttpUtilStopThreads, StopOfTheCallingThreadAbortsADownloadInProgressAndRemovesItsPart)
{
    HttpRequestInfo request = Request(kStalledBodyPath);
    request.httpInfo.strLocalFile = m_dir / "image.ko";
    zyn::CStopEvent stop;
    std::future<bool> downloaded = std::async(std::launch::async, [&] {
        // Made inside the task because the binding applies to the thread that creates it, which
        // has to be the one that runs the transfer.
        const zyn::CThreadStopBinding binding(stop);
        return GetHttpInstance()->HttpDownload(request);
    });
    // Waits until the first part is on disk, so that the stop meets a transfer under way and there
    // is a file to remove.
    EXPECT_TRUE(hosttest::WaitUntil([&] { return SizeOf(request.httpInfo.strLocalFile) > 0; }));
    // The server sends nothing more until it is released, so the size stays at exactly the first
    // chunk.
    ASSERT_EQ(SizeOf(request.httpInfo.strLocalFile), sizeof kFirstChunk - 1);

    stop.RequestStop();

    // Waits for the task to end, which must happen before the record is read here, since the other
    // thread writes to it.
    EXPECT_FALSE(downloaded.get());
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
}

TEST_F(HttpUtilTest, TransferOnAThreadWhoseStopCameFailsAtOnceAndOtherwiseRuns)
{
    struct Case {
        const char* name;
        bool stopFirst;
        bool ok;
        int curlCode;
    };
    // The second case is the counterpart: a binding alone must not disturb a transfer.
    const Case cases[] = {
        {"stop requested before", true, false, CURLE_ABORTED_BY_CALLBACK},
        {"stop bound, not requested", false, true, CURLE_OK},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        zyn::CStopEvent stop;
        if (item.stopFirst) {
            stop.RequestStop();
        }
        // Bound after the request to stop in the first case, so a stop that came earlier must
        // still count.
        const zyn::CThreadStopBinding binding(stop);
        HttpRequestInfo get = Request(kDigestPath);
        EXPECT_EQ(GetHttpInstance()->HttpGet(get), item.ok);
        EXPECT_EQ(get.httpInfo.nCurlCode, item.curlCode);
        EXPECT_EQ(get.httpInfo.strResponse == kDigest, item.ok);

        HttpRequestInfo download = Request(kBodyPath);
        download.httpInfo.strLocalFile = m_dir / "image.ko";
        download.nRetryCount = 1;
        EXPECT_EQ(GetHttpInstance()->HttpDownload(download), item.ok);
        EXPECT_EQ(download.httpInfo.nCurlCode, item.curlCode);
        // A download that was stopped before it began must not leave even an empty file.
        EXPECT_EQ(sgtest::Exists(download.httpInfo.strLocalFile), item.ok);
    }
}

// The call fails for descriptors that are not sockets, which sorts out files and pipes; the
// address family then sorts out local sockets.
bool IsInternetSocket(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// The network connections and listeners of this process, by descriptor number.
std::set<int> InternetSockets()
{
    std::set<int> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Entries are named by their descriptor number. The one the iteration itself has open is
        // listed too, but is a directory and so not counted.
        const int fd = std::stoi(entry.path().filename().string());
        if (IsInternetSocket(fd)) {
            sockets.insert(fd);
        }
    }
    return sockets;
}

// The connection is what a program started meanwhile must not get hold of.
TEST(HttpUtilThreads, ConnectionOfATransferIsCloseOnExec)
{
    sgtest::StallingListener listener;
    ASSERT_GT(listener.Port(), 0);
    // Taken before the transfer starts, so the listener and sockets left open by others are not
    // counted as the transfer's own.
    const std::set<int> before = InternetSockets();
    HttpRequestInfo request;
    request.httpInfo.strUrl =
        std::string("http://") + kHost + ":" + std::to_string(listener.Port()) + kBodyPath;
    // Starts as true so that the final check sees a result the transfer has written.
    bool ok = true;
    std::thread transfer([&] { ok = GetHttpInstance()->HttpGet(request); });

    // Once the connection is accepted, the client's end exists and stays open because no answer is
    // sent, so it can be inspected.
    const int accepted = listener.Accept();
    std::vector<int> inherited;
    std::size_t added = 0;
    for (const int fd : InternetSockets()) {
        // Leaves the client's end: with 5 open before and 5, 6 and 7 now, of which 7 was accepted,
        // only 6 is examined.
        if (before.count(fd) == 0 && fd != accepted) {
            ++added;
            if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
                inherited.push_back(fd);
            }
        }
    }
    // Ends the transfer: the connection closes without an answer.
    close(accepted);
    // Joined before the assertions, since leaving the test with a thread still joinable would end
    // the whole program.
    transfer.join();

    ASSERT_GE(accepted, 0);
    // Without a socket found, the empty list checked next would prove nothing.
    EXPECT_GE(added, 1U);
    EXPECT_TRUE(inherited.empty()) << inherited.size() << " socket(s) without close-on-exec";
    EXPECT_FALSE(ok);
}

}  // namespace
