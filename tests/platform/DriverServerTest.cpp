/*
 * Runs a download server inside the test process and fetches files from it with the shared HTTP
 * client over TLS. The fixture writes a served tree, makes the client trust one authority and
 * starts the server on port 0, so URLs are built from HostPort() after the start. The trusted CA
 * file is a process-wide setting, not part of a request, so a test that sets it must also reset
 * it. The last two tests build their servers by hand to reach the start failures and the
 * constructor that takes a certificate and key from files.
 */
#include "DriverServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "HttpUtil.h"
#include "common/Fixture.h"

namespace {

constexpr char kImagePath[] = "1.0.0/6.1.0-amd64/Quorvane.ko";
// The octal escape ends after three digits; a hex escape would take the following E as one more
// digit.
constexpr char kImage[] = "\177ELF driver image bytes";
// Not computed from kImage: the tests compare the served text byte for byte, newline included, and
// do not check it against the image.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef\n";

// The requests a server reported, as they came.
class RequestLines {
public:
    console::CDriverServer::RequestLog Sink()
    {
        // The sink captures this, so the object must outlive the server that holds the sink.
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }

    std::vector<std::string> Lines()
    {
        // The copy is made before the lock is released, so the caller can index it while further
        // requests are logged.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A served directory and a host that trusts the server's authority alone.
class DriverServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        sgtest::WriteFile(m_dir / (std::string("images/") + kImagePath), kImage);
        sgtest::WriteFile(m_dir / (std::string("images/") + kImagePath + ".md5"), kDigest);
        Trust(m_authority);
        std::string error;
        // A fatal failure in SetUp keeps the test body from running against a server that did not
        // start.
        ASSERT_TRUE(m_server.Start(0, error)) << error;
    }

    // Without this the next test would start with a CA path from this test's directory.
    void TearDown() override { SetHttpTrustedCaFile(std::string()); }

    void Trust(const console::CCertificateAuthority& authority)
    {
        // ca.pem lies beside images/, one level above what is served, which makes it the target of
        // the ../ requests below. A second call overwrites it, so the newest authority replaces
        // the earlier one.
        sgtest::WriteFile(m_dir / "ca.pem", authority.CertificatePem());
        SetHttpTrustedCaFile(m_dir / "ca.pem");
    }

    HttpRequestInfo Request(const std::string& below)
    {
        HttpRequestInfo request;
        request.httpInfo.strUrl =
            "https://" + m_server.HostPort() + console::CDriverServer::kDownloadBase + below;
        request.httpInfo.nConnectTimeout = 5000;
        request.httpInfo.nTimeout = 10000;
        return request;
    }

    sgtest::TempDir m_dir;
    console::CCertificateAuthority m_authority{"Ostrum test local authority"};
    RequestLines m_log;
    // Declared last because its initialiser uses the three members above; it is also destroyed
    // first, while the log its sink writes to still exists.
    console::CDriverServer m_server{m_dir / "images", m_authority, m_log.Sink()};
};

TEST_F(DriverServer, ServesTheDirectorysImagesAndDigestsOverVerifiedTlsAndLogsEachRequest)
{
    HttpRequestInfo digest = Request(std::string(kImagePath) + ".md5");
    ASSERT_TRUE(GetHttpInstance()->HttpGet(digest));
    EXPECT_EQ(digest.httpInfo.strResponse, kDigest);

    HttpRequestInfo image = Request(kImagePath);
    image.httpInfo.strLocalFile = m_dir / "downloaded.ko";
    ASSERT_TRUE(GetHttpInstance()->HttpDownload(image));
    EXPECT_EQ(sgtest::ReadFile(m_dir / "downloaded.ko"), kImage);

    // The first path names no file in the tree. The other two climb out of it:
    // images/1.0.0/../../ca.pem resolves to the ca.pem that Trust wrote.
    for (const std::string& refused : {std::string("2.0.0/none.ko"), std::string("../ca.pem"),
                                       std::string("1.0.0/../../ca.pem")}) {
        HttpRequestInfo request = Request(refused);
        EXPECT_FALSE(GetHttpInstance()->HttpGet(request)) << refused;
        EXPECT_NE(request.httpInfo.strResponse.find("BEGIN CERTIFICATE"), 0U) << refused;
    }

    const std::vector<std::string> lines = m_log.Lines();
    // Guards the three indexes below; the requests with ../ are not tied to log lines of their
    // own.
    ASSERT_GE(lines.size(), 3U);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(std::string("GET ") + console::CDriverServer::kDownloadBase +
                                 kImagePath + ".md5 200 ",
                             0),
              0U)
        << lines[0];
    EXPECT_NE(lines[1].find(std::string(kImagePath) + " 200 " + std::to_string(sizeof kImage - 1) +
                            " bytes from 127.0.0.1"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("2.0.0/none.ko 404"), std::string::npos) << lines[2];
}

TEST_F(DriverServer, AHostThatTrustsAnotherAuthorityIsRefused)
{
    const console::CCertificateAuthority stranger("Ostrum other authority");
    // The server keeps presenting the certificate issued under m_authority; only the client's
    // trust changes, so the request must fail without any body reaching the caller.
    Trust(stranger);
    HttpRequestInfo digest = Request(std::string(kImagePath) + ".md5");
    EXPECT_FALSE(GetHttpInstance()->HttpGet(digest));
    EXPECT_NE(digest.httpInfo.nCurlCode, 0);
    EXPECT_TRUE(digest.httpInfo.strResponse.empty());
}

TEST(DriverServerStart, RefusesADirectoryThatIsNotThere)
{
    sgtest::TempDir dir;
    const console::CCertificateAuthority authority("Ostrum test local authority");
    console::CDriverServer server(dir / "absent", authority, [](const std::string&) {});
    std::string error;
    EXPECT_FALSE(server.Start(0, error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
}

TEST(DriverServerStart, ServesACertificateMadeBeforehandAndRefusesAKeyThatIsNotThere)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / (std::string("images/") + kImagePath + ".md5"), kDigest);
    const console::CCertificateAuthority authority("Ostrum run authority");
    const console::CertifiedKey issued = authority.IssueLoopbackServer();
    sgtest::WriteFile(dir / "download.pem", console::CertificatePem(issued.cert.get()));
    sgtest::WriteFile(dir / "download.key", console::PrivateKeyPem(issued.key.get()));
    sgtest::WriteFile(dir / "ca.pem", authority.CertificatePem());
    const auto ignore = [](const std::string&) {};
    std::string error;

    // The certificate exists and only the key is missing. Construction goes through, and the
    // problem is reported by Start.
    console::CDriverServer keyless(dir / "images", dir / "download.pem", dir / "absent.key",
                                   ignore);
    EXPECT_FALSE(keyless.Start(0, error));
    EXPECT_NE(error.find("no TLS context"), std::string::npos) << error;

    console::CDriverServer server(dir / "images", dir / "download.pem", dir / "download.key",
                                  ignore);
    ASSERT_TRUE(server.Start(0, error)) << error;
    // Set after the last ASSERT, so no early return can skip the reset at the end of the test.
    SetHttpTrustedCaFile(dir / "ca.pem");
    HttpRequestInfo digest;
    digest.httpInfo.strUrl = "https://" + server.HostPort() +
                             console::CDriverServer::kDownloadBase + kImagePath + ".md5";
    digest.httpInfo.nConnectTimeout = 5000;
    digest.httpInfo.nTimeout = 10000;
    EXPECT_TRUE(GetHttpInstance()->HttpGet(digest));
    EXPECT_EQ(digest.httpInfo.strResponse, kDigest);
    SetHttpTrustedCaFile(std::string());
}

}  // namespace
