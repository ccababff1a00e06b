#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "HttpUtil.h"
#include "common/Fixture.h"

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kBodyPath[] = "/body";
constexpr char kMissingPath[] = "/missing";
constexpr char kSlowPath[] = "/slow";
constexpr char kRedirectPath[] = "/redirect";
constexpr int kShortTimeoutMs = 300;
constexpr std::chrono::milliseconds kServerStartLimit{5000};
// The slow handler's own bound, far beyond the client's time-out.
constexpr std::chrono::milliseconds kSlowHandlerLimit{5000};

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
    LoopbackServer()
    {
        m_server.Get(kBodyPath, [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(m_body, "application/octet-stream");
        });
        m_server.Get(kMissingPath, [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        m_server.Get(kRedirectPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(kBodyPath);
        });
        m_server.Get(kSlowPath, [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_released.wait_for(lock, kSlowHandlerLimit, [this] { return m_bRelease; });
            response.set_content("late", "text/plain");
        });
        m_nPort = m_server.bind_to_any_port(kHost);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~LoopbackServer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRelease = true;
        }
        m_released.notify_all();
        m_server.stop();
        m_thread.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string Url(const std::string& path) const
    {
        return std::string("http://") + kHost + ":" + std::to_string(m_nPort) + path;
    }
    const std::string& Body() const { return m_body; }
    bool Running() const { return m_nPort > 0 && m_server.is_running(); }

private:
    httplib::Server m_server;
    const std::string m_body = BinaryBody();
    int m_nPort = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_bRelease = false;
};

class HttpUtilTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Running()); }

    HttpRequestInfo Request(const std::string& path) const
    {
        HttpRequestInfo request;
        request.httpInfo.strUrl = m_server.Url(path);
        return request;
    }

    // A proxy from the environment must not take the loopback requests elsewhere.
    sgtest::ScopedEnv m_noProxy{"no_proxy", kHost};
    LoopbackServer m_server;
    sgtest::TempDir m_dir;
};

TEST_F(HttpUtilTest, GetStoresTheBodyAndTheCodes)
{
    HttpRequestInfo request = Request(kBodyPath);
    ASSERT_TRUE(GetHttpInstance()->HttpGet(request));
    EXPECT_EQ(request.httpInfo.strResponse, m_server.Body());
    EXPECT_EQ(request.httpInfo.nHttpCode, 200);
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_OK);
}

TEST_F(HttpUtilTest, ErrorStatusFailsUnlessToleratedByTheRequest)
{
    HttpRequestInfo strict = Request(kMissingPath);
    EXPECT_FALSE(GetHttpInstance()->HttpGet(strict));
    EXPECT_EQ(strict.httpInfo.nHttpCode, 404);

    HttpRequestInfo tolerant = Request(kMissingPath);
    tolerant.bFailOnHttpError = false;
    EXPECT_TRUE(GetHttpInstance()->HttpGet(tolerant));
    EXPECT_EQ(tolerant.httpInfo.nHttpCode, 404);
    EXPECT_EQ(tolerant.httpInfo.strResponse, "not here");
}

TEST_F(HttpUtilTest, RedirectIsFollowedOnlyWhenAllowed)
{
    HttpRequestInfo followed = Request(kRedirectPath);
    ASSERT_TRUE(GetHttpInstance()->HttpGet(followed));
    EXPECT_EQ(followed.httpInfo.nHttpCode, 200);
    EXPECT_EQ(followed.httpInfo.strResponse, m_server.Body());

    HttpRequestInfo kept = Request(kRedirectPath);
    kept.bFollowRedirect = false;
    GetHttpInstance()->HttpGet(kept);
    EXPECT_EQ(kept.httpInfo.nHttpCode, 302);
    EXPECT_NE(kept.httpInfo.strResponse, m_server.Body());
}

TEST_F(HttpUtilTest, ServerSlowerThanTheTimeOutFailsWithinIt)
{
    HttpRequestInfo request = Request(kSlowPath);
    request.httpInfo.nTimeout = kShortTimeoutMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetHttpInstance()->HttpGet(request));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(elapsed, kSlowHandlerLimit / 2);
}

TEST_F(HttpUtilTest, DownloadWritesTheBodyToTheLocalFile)
{
    HttpRequestInfo request = Request(kBodyPath);
    request.httpInfo.strLocalFile = m_dir / "image.ko";
    ASSERT_TRUE(GetHttpInstance()->HttpDownload(request));
    EXPECT_EQ(sgtest::ReadFile(request.httpInfo.strLocalFile), m_server.Body());
    EXPECT_EQ(request.httpInfo.nHttpCode, 200);
    EXPECT_TRUE(request.httpInfo.strResponse.empty());
}

TEST_F(HttpUtilTest, FailedDownloadLeavesNoFileBehind)
{
    struct Case {
        const char* path;
        int timeoutMs;
    };
    const Case cases[] = {{kMissingPath, 30000}, {kSlowPath, kShortTimeoutMs}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        HttpRequestInfo request = Request(item.path);
        request.httpInfo.nTimeout = item.timeoutMs;
        request.httpInfo.strLocalFile = m_dir / "image.ko";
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
    EXPECT_EQ(request.httpInfo.nOsError, ENOENT);
    EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
}

TEST_F(HttpUtilTest, RefusedConnectionFailsWithTheCurlCode)
{
    HttpRequestInfo request;
    {
        LoopbackServer gone;
        request.httpInfo.strUrl = gone.Url(kBodyPath);
    }
    request.httpInfo.strLocalFile = m_dir / "image.ko";
    EXPECT_FALSE(GetHttpInstance()->HttpDownload(request));
    EXPECT_EQ(request.httpInfo.nCurlCode, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(sgtest::Exists(request.httpInfo.strLocalFile));
}

}  // namespace
