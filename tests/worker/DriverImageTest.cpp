/*
 * Checks which bytes the worker ends up storing and loading when something interferes: a file
 * swapped after its check, links in the install tree, proxy variables, a redirect off TLS or a
 * failing digest request. The tests with a scene arrange the disturbance first, then run the
 * worker's install or prepare call, then look at the file, the driver, the server's request log or
 * the messages sent. Two tests use CDriverImage directly on a temporary directory. Error events
 * are kept until ReportDeferredErrorEvents runs, and this state outlives a test, so the event
 * tests flush and reset it before they start.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DownloadScene.h"
#include "HostTestControl.h"
#include "InstallScene.h"
#include "ModuleImage.h"
#include "MsgTransmit.h"
#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "events/DeferredErrorEvents.h"
#include "events/ReportCheck.h"
#include "worker/DriverImage.h"
#include "worker/SelfGuardWorker.h"

namespace {

using sgtest::DownloadFault;
using sgtest::DownloadScene;
using sgtest::DriverDownloadServer;
using sgtest::InstallScene;
using zyn::test::SleepCall;

constexpr char kErrorEventMessage[] = "T_MSG_QUORVANE_APPERROR";
// The pause between two slices of the host's digest procedure: the digest is being taken.
constexpr unsigned long kDigestSlicePause = 10;
// The accept loop looks at its stop flag at least this often while idle, which bounds how long the
// listener's destructor waits.
constexpr int kPollStepMs = 20;

// Has to differ from sgtest::DriverImage(), or the tests could not tell which of the two was
// loaded or kept.
std::string OtherValidImage()
{
    return quorvane::MakeModuleImage("another build that the server never published");
}

// Puts `image` over the driver's path the way an attacker with write access to the directory
// would: written beside it, then renamed over it.
void RenameOver(const std::string& path, const std::string& image)
{
    // The temporary name lies in the same directory and so on the same file system, which rename
    // needs.
    const std::string planted = path + ".planted";
    sgtest::WriteFile(planted, image);
    // The rename switches the name in one step and leaves the old file's bytes alone, so a reader
    // that already has the old file open notices nothing. Overwriting in place would test
    // something else.
    ASSERT_EQ(std::rename(planted.c_str(), path.c_str()), 0);
}

bool IsRegularFileItself(const std::string& path)
{
    // symlink_status does not follow a link at the end of the path; a plain is_regular_file(path)
    // would also accept a link to a regular file.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
}

// Where the checked image comes from: fetched during the install, or already at the driver's path
// when it starts.
enum class ImageRoad { DOWNLOADED, CURRENT_ON_DISK };

// While the digest is taken, another valid image is renamed over the path; the load must still
// take the bytes that were verified.
TEST(DriverImage, ImageRenamedOverThePathAfterItsCheckIsNotWhatGetsLoaded)
{
    for (const ImageRoad road : {ImageRoad::DOWNLOADED, ImageRoad::CURRENT_ON_DISK}) {
        SCOPED_TRACE(road == ImageRoad::DOWNLOADED ? "downloaded" : "current on disk");
        InstallScene scene;
        const std::string driverPath = scene.download.agent.DriverPath();
        if (road == ImageRoad::CURRENT_ON_DISK) {
            sgtest::WriteFile(driverPath, sgtest::DriverImage());
        }
        const std::string digestRequest = scene.download.agent.KoSubPath() + ".md5";
        // Limits the swap to one pause, as the digest may be taken in several slices.
        bool renamed = false;
        // Pauses of the same length before the digest came are the conflict scan's.
        scene.download.sleeps.SetWhileAsleep([&](const SleepCall& call) {
            // The digest request must already be in the server's log; this, together with the kind
            // and length of the pause, singles out the moment when the image is being checked.
            if (!renamed && call.kind == SleepCall::MILLISECONDS &&
                call.amount == kDigestSlicePause &&
                scene.download.server.WasAskedFor(digestRequest)) {
                renamed = true;
                RenameOver(driverPath, OtherValidImage());
            }
        });

        std::string errorText;
        EXPECT_EQ(scene.Worker().InstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS)
            << errorText;
        // If the hook never fired, nothing was swapped and the checks below would pass without
        // showing anything.
        ASSERT_TRUE(renamed) << "the digest was taken without a pause";
        EXPECT_TRUE(scene.Driver().IsLoaded());
        // The path holds the other image by now, so equal bytes here mean that the load did not go
        // back to the path.
        EXPECT_EQ(scene.Driver().Image(), sgtest::DriverImage());
    }
}

TEST(DriverImage, SealedCopyHoldsTheFileAsItWasRead)
{
    const sgtest::TempDir dir;
    sgtest::WriteFile(dir / "image", sgtest::DriverImage());
    const CUniqueFd dirFd = OpenAgentDir(dir.Path());
    ASSERT_TRUE(dirFd.Valid());
    CDriverImage image;
    ASSERT_TRUE(image.Read(dirFd.Get(), "image"));
    // Overwrites the file after the read. The copy and its digest must still show the first
    // content, which proves that neither depends on the file any more.
    sgtest::WriteFile(dir / "image", OtherValidImage());
    EXPECT_EQ(sgtest::ReadFile(image.Path()), sgtest::DriverImage());
    EXPECT_EQ(image.Digest(), sgtest::Md5Hex(sgtest::DriverImage()));
    // Sealed: not even its holder can change it.
    const int writable = open(image.Path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    // Cleared so that an EPERM left by an earlier call cannot satisfy the check below.
    errno = 0;
    // Opening for writing succeeds and only the write fails. EPERM is what Linux reports for a
    // write to a sealed memory file, whereas missing permissions would already have stopped the
    // open.
    EXPECT_EQ(write(writable, "x", 1), -1);
    EXPECT_EQ(errno, EPERM);
    close(writable);
    EXPECT_EQ(sgtest::ReadFile(image.Path()), sgtest::DriverImage());
    // After this the object must look as if nothing had been read: no path and IsRead false.
    image.Forget();
    EXPECT_FALSE(image.IsRead());
    EXPECT_EQ(image.Path(), "");
}

TEST(DriverImage, OnlyARegularFileItselfIsRead)
{
    const sgtest::TempDir dir;
    sgtest::WriteFile(dir / "image", sgtest::DriverImage());
    sgtest::Symlink(dir / "image", dir / "link");
    sgtest::MakeDirs(dir / "directory");
    // Opening a fifo for reading blocks until a writer comes, and there is none here, so a
    // careless open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const CUniqueFd dirFd = OpenAgentDir(dir.Path());
    // The link leads to a good image, so its refusal can only be due to the link itself. The last
    // name was never created.
    for (const char* name : {"link", "directory", "fifo", "missing"}) {
        SCOPED_TRACE(name);
        CDriverImage image;
        EXPECT_FALSE(image.Read(dirFd.Get(), name));
        EXPECT_FALSE(image.IsRead());
    }
}

// A link left at the image's path (dangling, or to a file elsewhere) is replaced; nothing is
// written where it points.
TEST(DriverImage, LinkAtTheImagePathDoesNotSendTheDownloadElsewhere)
{
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        DownloadScene scene;
        const sgtest::TempDir outside;
        const std::string target = outside / "target";
        if (!dangling) {
            sgtest::WriteFile(target, "not the module's");
        }
        // The link needs its directory to exist, and nothing has been installed yet that would
        // have made it.
        sgtest::MakeDirs(std::filesystem::path(scene.agent.DriverPath()).parent_path());
        sgtest::Symlink(target, scene.agent.DriverPath());

        std::string errorText;
        EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
        // A dangling target must still not exist afterwards; an existing one must remain, with its
        // old text.
        EXPECT_EQ(sgtest::Exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(sgtest::ReadFile(target), "not the module's");
        }
        // Together with the content check this shows that the link itself gave way to a real file;
        // reading through a link would give the same bytes.
        EXPECT_TRUE(IsRegularFileItself(scene.agent.DriverPath()));
        EXPECT_EQ(sgtest::ReadFile(scene.agent.DriverPath()), sgtest::DriverImage());
    }
}

// The install directory, or a directory below it, replaced by a link: nothing is made there.
TEST(DriverImage, LinkedDirectoryInTheInstallTreeIsNotWrittenThrough)
{
    // The empty string makes the install directory itself the link; "/kernel" leaves that
    // directory real and links the one below it.
    for (const char* linked : {"", "/kernel"}) {
        SCOPED_TRACE(*linked == '\0' ? "install directory" : linked);
        DownloadScene scene;
        const sgtest::TempDir outside;
        const std::string linkPath = scene.agent.InstallDir() + linked;
        // Creates everything above the link but not the link's own place, since a directory
        // already there would make the symlink call fail.
        sgtest::MakeDirs(std::filesystem::path(linkPath).parent_path());
        sgtest::Symlink(outside.Path(), linkPath);

        std::string errorText;
        // Any failure code will do; what counts is that the directory behind the link stays empty.
        EXPECT_NE(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
        EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    }
}

// A loopback listener that counts the connections made to it and closes each at once: what a
// proxy named by the environment would see.
class CountingListener {
public:
    CountingListener() : m_nFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: the port is only known after bind, and getsockname comes last to read
        // it. A failure at any step leaves the port 0 and starts no thread.
        if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_nFd, SOMAXCONN) != 0 ||
            getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        m_nPort = ntohs(address.sin_port);
        // Started last, when the descriptor and the port are final and the members that Accept
        // uses have been initialised.
        m_thread = std::thread([this] { Accept(); });
    }

    ~CountingListener()
    {
        // Flag, join, close, in this order. Closing first would leave the thread polling a
        // descriptor number that may already belong to something else.
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_nFd >= 0) {
            close(m_nFd);
        }
    }

    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    int Connections() const { return m_nConnections; }

private:
    void Accept()
    {
        while (!m_bStop) {
            pollfd entry{m_nFd, POLLIN, 0};
            // Zero is a time-out and a negative value an error; both go back to the stop flag. A
            // plain blocking accept would never see the flag if no client came.
            if (poll(&entry, 1, kPollStepMs) <= 0) {
                continue;
            }
            const int client = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++m_nConnections;
                close(client);
            }
        }
    }

    int m_nFd;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::thread m_thread;
};

TEST(DriverImage, ProxyVariablesOfTheEnvironmentDoNotSteerTheTransfers)
{
    const CountingListener proxy;
    const std::string url = proxy.Url();
    // Set before the scene exists, so a client that reads its environment early would pick them up
    // too. The no_proxy names belong to the set because an exemption for loopback would hide a
    // client that obeys the others.
    const sgtest::ScopedEnv variables[] = {
        {"https_proxy", url.c_str()}, {"HTTPS_PROXY", url.c_str()}, {"http_proxy", url.c_str()},
        {"ALL_PROXY", url.c_str()},   {"all_proxy", url.c_str()},   {"no_proxy", nullptr},
        {"NO_PROXY", nullptr},
    };
    DownloadScene scene;
    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(sgtest::ReadFile(scene.agent.DriverPath()), sgtest::DriverImage());
    // The listener closes what it accepts, so a proxied transfer would fail above; the count also
    // catches a client that tried the proxy and then went direct.
    EXPECT_EQ(proxy.Connections(), 0);
}

// An image redirected off TLS is not fetched; a redirect that stays on TLS still is.
TEST(DriverImage, RedirectFromHttpsToPlainHttpIsRefused)
{
    DownloadScene scene;
    DriverDownloadServer& plain =
        scene.AddServer(sgtest::TrustedAuthority(), DriverDownloadServer::PLAIN);
    // Only the image is redirected. The digest still arrives over TLS, so the failure expected
    // below belongs to the image transfer.
    scene.server.SetFault(DownloadFault::REDIRECTED_IMAGE);
    scene.server.SetRedirectOrigin("http://" + plain.HostPort());

    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_DOWNLOAD_FAIL);
    // The server logs a path before looking it up, so this would notice even a request that was
    // answered with a 404.
    EXPECT_FALSE(plain.WasAskedFor(scene.agent.KoSubPath()));
    EXPECT_FALSE(sgtest::Exists(scene.agent.DriverPath()));
}

std::vector<std::string> ErrorEventInfos()
{
    std::vector<std::string> infos;
    for (const SentMsgRecord& sent : GetMsgTransmitInstance()->SentMessages()) {
        if (sent.name == kErrorEventMessage) {
            infos.push_back(sgtest::ParseJson(sent.payload)["info"].asString());
        }
    }
    return infos;
}

// The arrange step is a plain function pointer, so the lambdas in the table cannot capture
// anything and get all they need from the scene.
struct DigestFailureCase {
    const char* name;
    void (*arrange)(DownloadScene& scene);
    const char* reason;
    // A server without a build for this kernel is news, not a fault.
    int logLevel;
};

// The lines, at any level, that carry the text.
std::vector<zyn::LogRecord> LinesWith(const zyn::CLogCapture& log, const std::string& text)
{
    std::vector<zyn::LogRecord> lines;
    // Matches whatever the level, so a text logged once as information and once as an error gives
    // two lines and fails the size check.
    for (const zyn::LogRecord& record : log.Records()) {
        if (record.text.find(text) != std::string::npos) {
            lines.push_back(record);
        }
    }
    return lines;
}

// The fallback to eBPF is told to the server with its reason, after the task's own result:
// nothing is sent until the guard thread's pass sends what was kept.
TEST(DriverImage, FailedDigestFetchSendsAnErrorEventNamingTheReason)
{
    const DigestFailureCase cases[] = {
        {"no digest for this kernel",
         [](DownloadScene& scene) { scene.server.SetFault(DownloadFault::NO_DIGEST); },
         "HTTP status 404 (the server has no driver build for this kernel)", SG_LOG_INFO},
        {"empty digest",
         [](DownloadScene& scene) { scene.server.SetFault(DownloadFault::EMPTY_DIGEST); },
         "empty digest", SG_LOG_ERROR},
        {"untrusted server certificate",
         [](DownloadScene& scene) {
             // Static so that it outlives the lambda, which can capture nothing. The client does
             // not trust this authority, so the connection fails at the certificate.
             static const sgtest::TestCertificateAuthority s_untrusted("untrusted authority");
             scene.ini = sgtest::ServerSetting(
                 scene.AddServer(s_untrusted, DriverDownloadServer::TLS).HostPort());
         },
         "certificate not trusted: SSL certificate problem: ", SG_LOG_ERROR},
        {"server that refuses connections",
         [](DownloadScene& scene) {
             // The scene owns the port and keeps it bound, and therefore refusing, while the
             // worker runs.
             scene.refusingPort = std::make_unique<sgtest::RefusingPort>();
             scene.ini = sgtest::ServerSetting(scene.refusingPort->HostPort());
         },
         "connection refused by 127.0.0.1 port ", SG_LOG_ERROR},
    };
    for (const DigestFailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        // Flush first, then reset: events left by earlier tests are sent and the record of them is
        // wiped. The other way round, they would count towards this case.
        ReportDeferredErrorEvents();
        zyn::test::ResetAll();
        DownloadScene scene;
        failure.arrange(scene);
        std::string errorText;
        EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_EBPF);
        EXPECT_EQ(errorText, "download ko md5 file fail");
        EXPECT_TRUE(ErrorEventInfos().empty());

        ReportDeferredErrorEvents();
        const std::vector<std::string> infos = ErrorEventInfos();
        ASSERT_EQ(infos.size(), 1u);
        // rfind with position 0 can only match at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(infos[0].rfind("download ko md5 file fail from https://", 0), 0u) << infos[0];
        EXPECT_NE(infos[0].find(scene.agent.KoSubPath() + ".md5: "), std::string::npos) << infos[0];
        EXPECT_NE(infos[0].find(failure.reason), std::string::npos) << infos[0];
        // Logged once, when it happened, and not again when sent.
        const std::vector<zyn::LogRecord> lines = LinesWith(scene.log, infos[0]);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, failure.logLevel);
        EXPECT_EQ(lines[0].text, infos[0]);
        // A second pass with nothing new to send; the total must stay at 1.
        ReportDeferredErrorEvents();
        EXPECT_EQ(ErrorEventInfos().size(), 1u) << "an event is sent once";
    }
    zyn::test::ResetAll();
}

TEST(DriverImage, DigestFetchedIsReportedNowhere)
{
    ReportDeferredErrorEvents();
    zyn::test::ResetAll();
    DownloadScene scene;
    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
    ReportDeferredErrorEvents();
    // Checked after the reporting pass: before it, an empty list would only mean that nothing had
    // been sent yet.
    EXPECT_TRUE(ErrorEventInfos().empty());
}

}  // namespace
