/*
 * Tests how the worker gets its driver image, against download servers run by the test itself. The
 * worker builds a URL from the configured server, fetches the digest at that URL plus .md5,
 * compares it with the image on disk, and downloads and verifies a new image if they differ;
 * without a digest it turns to eBPF. Most tests set faults, settings or files in a DownloadScene
 * first and ask for the worker last, because it reads its settings when it is made. They then
 * check the code, the error text, the disk, the log and the requests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DownloadScene.h"
#include "HostTestControl.h"
#include "HttpUtil.h"
#include "LogMessage.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "worker/SelfGuardWorker.h"

namespace {

using sgtest::DownloadFault;
using sgtest::DownloadScene;
using sgtest::DriverDownloadServer;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "DownloadDriverImage";
// Its content merely has to differ from the served image, so that the digests differ. The octal
// escape ends after three digits, so the E is a letter of its own.
constexpr char kOldImage[] = "\177ELF an older build";
constexpr char kDigestFetchFail[] = "download ko md5 file fail";
constexpr char kUrlFail[] = "get driver download url fail";
constexpr char kDigestMismatch[] = "the downloaded driver bin does not match its md5, removed";
constexpr char kNoBuild[] = "HTTP status 404 (the server has no driver build for this kernel)";
constexpr uint64_t kMiB = uint64_t{1} << 20;
// In milliseconds: the pause between two slices while the image on disk is read for its digest.
constexpr unsigned long kDigestSlicePause = 10;

// False for a missing path and also for a directory, so a directory in the image's place counts as
// no image.
bool IsFile(const std::string& path)
{
    return std::filesystem::is_regular_file(path);
}

bool IsDir(const std::string& path)
{
    return std::filesystem::is_directory(path);
}

// The directory of the module file, two levels below the install directory: kernel and then the
// system's name.
std::string ModuleDir(const DownloadScene& scene)
{
    return std::filesystem::path(scene.agent.DriverPath()).parent_path().string();
}

using Arrange = std::function<void(DownloadScene&)>;
using ExpectedText = std::function<std::string(const DownloadScene&)>;

// Returns a function to be run later. The fault is captured by value, so the table of cases can be
// built before a scene exists.
Arrange Fault(DownloadFault fault)
{
    return [fault](DownloadScene& scene) { scene.server.SetFault(fault); };
}

// Replaces the whole INI text, so the scene's own server setting is gone unless a later step adds
// it again.
Arrange Settings(const std::string& ini)
{
    return [ini](DownloadScene& scene) { scene.ini = ini; };
}

// Runs the two in the given order, which matters where the second appends to settings the first
// one has replaced.
Arrange Both(Arrange first, Arrange second)
{
    return [first, second](DownloadScene& scene) {
        first(scene);
        second(scene);
    };
}

Arrange OldImage()
{
    return [](DownloadScene& scene) { sgtest::WriteFile(scene.agent.DriverPath(), kOldImage); };
}

// A regular file where the module's directory chain has to go.
Arrange BlockedModuleDir()
{
    return [](DownloadScene& scene) {
        // The module's directory lies below this name, and no directory can be made below a
        // regular file.
        sgtest::WriteFile(scene.agent.InstallDir() + "/kernel", "not a directory");
    };
}

// For texts known beforehand. Texts with a path or a port are built from the scene, as those are
// known only when it runs.
ExpectedText Text(const std::string& text)
{
    return [text](const DownloadScene&) { return text; };
}

// The text of a download whose bytes are not the ones of the digest.
ExpectedText Mismatch()
{
    return [](const DownloadScene& scene) { return scene.ImageFailureText() + kDigestMismatch; };
}

// What has to be in the image's place after the run. NOTHING means no regular file there.
enum class OnDisk { NOTHING, SERVED_IMAGE, OLD_IMAGE };

// How the error text is held against the expected one.
enum class TextMatch {
    WHOLE,
    NUMBER_AFTER,  // the expected text, then an error number
    CAUSE_AFTER,   // the expected text, then the transport's own words
};

// The line that tells why the image could not be had: its level and what it says after the URL
// tried ("... from <url>: "); no level when nothing failed.
struct Cause {
    int level;
    // Compared as a beginning, so a port number or a library's own words may follow it.
    const char* text;
};

constexpr Cause kNoCause = {0, ""};
constexpr Cause kMismatchCause = {SG_LOG_ERROR, kDigestMismatch};
// At the information level: a server without a build for this kernel is an ordinary answer, while
// the other causes are logged as errors.
constexpr Cause kNoBuildCause = {SG_LOG_INFO, kNoBuild};

struct PrepareCase {
    const char* name;
    // May be empty, which leaves the scene as it was built.
    Arrange arrange;
    SELF_GUARD_ERROR code;
    // Called after the run with the scene, so it can name the scene's ports and paths.
    ExpectedText errorText;
    TextMatch match;
    OnDisk onDisk;
    // Refers to the scene's own server. It is false where an added server delivers the image, even
    // though the download succeeds.
    bool imageRequested;
    Cause cause;
};

// For the two looser matches the expected text must be a beginning and something must follow it.
// With NUMBER_AFTER the rest must be digits other than a lone 0: "21" passes, "0" and "21 x" do
// not.
void ExpectErrorText(const std::string& actual, const std::string& expected, TextMatch match)
{
    if (match == TextMatch::WHOLE) {
        EXPECT_EQ(actual, expected);
        return;
    }
    // Asserted, because substr below throws when the actual text is shorter than the expected one.
    ASSERT_EQ(actual.compare(0, expected.size(), expected), 0) << actual;
    const std::string rest = actual.substr(expected.size());
    EXPECT_FALSE(rest.empty());
    if (match == TextMatch::NUMBER_AFTER) {
        EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << rest;
        EXPECT_NE(rest, "0");
    }
}

void ExpectOnDisk(const DownloadScene& scene, OnDisk onDisk)
{
    const std::string path = scene.agent.DriverPath();
    switch (onDisk) {
        case OnDisk::NOTHING:
            // A directory in this place passes too, which the case with something that is no file
            // relies on.
            EXPECT_FALSE(IsFile(path));
            break;
        case OnDisk::SERVED_IMAGE:
            EXPECT_EQ(sgtest::ReadFile(path), sgtest::DriverImage());
            break;
        case OnDisk::OLD_IMAGE:
            EXPECT_EQ(sgtest::ReadFile(path), kOldImage);
            break;
    }
}

// One line at the cause's level names the URL of the image or its digest and the cause.
void ExpectCauseLogged(const DownloadScene& scene, const Cause& cause)
{
    std::size_t lines = 0;
    for (const zyn::LogRecord& record : scene.log.Records()) {
        // Matches both http and https, so the same check serves plain and TLS servers.
        const std::string::size_type url = record.text.find(" from http");
        const std::string::size_type subPath = record.text.find(scene.agent.KoSubPath());
        // Lines without a URL or without the module's path are about something else and do not
        // count.
        if (record.file != kLogSource || url == std::string::npos || subPath == std::string::npos) {
            continue;
        }
        ++lines;
        EXPECT_EQ(record.level, cause.level) << record.text;
        // The search starts at the module's path, behind the host and port, and steps over a .md5
        // ending. What follows the colon and the blank is the cause.
        const std::string said = record.text.substr(record.text.find(": ", subPath) + 2);
        EXPECT_EQ(said.compare(0, std::strlen(cause.text), cause.text), 0) << record.text;
    }
    // Exactly one line for a failure and none for a success, so a cause logged twice is a failure
    // too.
    EXPECT_EQ(lines, cause.level == 0 ? 0u : 1u);
}

TEST(DownloadDriverImage, EveryOutcomeOfPreparingTheImage)
{
    // Each row gives the arrangement and then the expected code, text, kind of match, file on
    // disk, request for the image and logged cause. Failures before the digest is fetched have no
    // cause line, as nothing was requested by then.
    const std::vector<PrepareCase> cases = {
        {"missing image is downloaded and verified", nullptr, SELF_GUARD_ERR_SUCCESS, Text(""),
         TextMatch::WHOLE, OnDisk::SERVED_IMAGE, true, kNoCause},
        {"outdated image is replaced", OldImage(), SELF_GUARD_ERR_SUCCESS, Text(""),
         TextMatch::WHOLE, OnDisk::SERVED_IMAGE, true, kNoCause},
        {"digest between blanks still names the image", Fault(DownloadFault::PADDED_DIGEST),
         SELF_GUARD_ERR_SUCCESS, Text(""), TextMatch::WHOLE, OnDisk::SERVED_IMAGE, true, kNoCause},
        {"redirected image is followed and verified", Fault(DownloadFault::REDIRECTED_IMAGE),
         SELF_GUARD_ERR_SUCCESS, Text(""), TextMatch::WHOLE, OnDisk::SERVED_IMAGE, true, kNoCause},
        {"explicit https origin",
         [](DownloadScene& scene) {
             // The slash at the end is accepted and must not show up doubled in the URL.
             scene.ini = sgtest::ServerSetting("https://" + scene.server.HostPort() + "/");
         },
         SELF_GUARD_ERR_SUCCESS, Text(""), TextMatch::WHOLE, OnDisk::SERVED_IMAGE, true, kNoCause},
        {"explicit http origin reaches a server without TLS",
         [](DownloadScene& scene) {
             // An added server answers here, so the scene's own server is not asked for the image
             // and the row expects false.
             DriverDownloadServer& plain =
                 scene.AddServer(sgtest::TrustedAuthority(), DriverDownloadServer::PLAIN);
             scene.ini = sgtest::ServerSetting("http://" + plain.HostPort());
         },
         SELF_GUARD_ERR_SUCCESS, Text(""), TextMatch::WHOLE, OnDisk::SERVED_IMAGE, false, kNoCause},
        {"image that is not the one of the digest is removed",
         Both(OldImage(), Fault(DownloadFault::WRONG_DIGEST)), SELF_GUARD_ERR_DOWNLOAD_FAIL,
         Mismatch(), TextMatch::WHOLE, OnDisk::NOTHING, true, kMismatchCause},
        {"digest in capital letters is another digest", Fault(DownloadFault::UPPER_CASE_DIGEST),
         SELF_GUARD_ERR_DOWNLOAD_FAIL, Mismatch(), TextMatch::WHOLE, OnDisk::NOTHING, true,
         kMismatchCause},
        {"truncated image is removed",
         Fault(DownloadFault::TRUNCATED_IMAGE),
         SELF_GUARD_ERR_DOWNLOAD_FAIL,
         [](const DownloadScene& scene) {
             // Stops before the port, which is known only at run time; CAUSE_AFTER accepts what
             // follows.
             return scene.ImageFailureText() + "answer cut short by 127.0.0.1 port ";
         },
         TextMatch::CAUSE_AFTER,
         OnDisk::NOTHING,
         true,
         {SG_LOG_ERROR, "answer cut short by "}},
        {"no digest for this kernel means eBPF", Fault(DownloadFault::NO_DIGEST),
         SELF_GUARD_ERR_EBPF, Text(kDigestFetchFail), TextMatch::WHOLE, OnDisk::NOTHING, false,
         kNoBuildCause},
        {"no digest leaves an outdated image alone",
         Both(OldImage(), Fault(DownloadFault::NO_DIGEST)), SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail), TextMatch::WHOLE, OnDisk::OLD_IMAGE, false, kNoBuildCause},
        {"redirected digest is no digest",
         Fault(DownloadFault::REDIRECTED_DIGEST),
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "HTTP status 302, a redirect not followed"}},
        {"oversized digest is no digest",
         Fault(DownloadFault::OVERSIZED_DIGEST),
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "answer larger than the bound of 4096 bytes"}},
        {"empty digest is no digest",
         Fault(DownloadFault::EMPTY_DIGEST),
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "empty digest"}},
        {"server that refuses connections",
         [](DownloadScene& scene) {
             // Held by the scene, so the port goes on refusing until the run is over.
             scene.refusingPort = std::make_unique<sgtest::RefusingPort>();
             scene.ini = sgtest::ServerSetting(scene.refusingPort->HostPort());
         },
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "connection refused by 127.0.0.1 port "}},
        {"server whose certificate no trusted authority signed",
         [](DownloadScene& scene) {
             // Static, so the authority is made once, on first use, and outlives the scene's
             // server that refers to it.
             static const sgtest::TestCertificateAuthority s_untrusted("untrusted authority");
             DriverDownloadServer& other = scene.AddServer(s_untrusted, DriverDownloadServer::TLS);
             scene.ini = sgtest::ServerSetting(other.HostPort());
         },
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "certificate not trusted: "}},
        {"bare host:port means TLS, which a plain server does not speak",
         [](DownloadScene& scene) {
             // The authority is a trusted one, so the failure comes from the missing TLS and not
             // from the certificate.
             DriverDownloadServer& plain =
                 scene.AddServer(sgtest::TrustedAuthority(), DriverDownloadServer::PLAIN);
             scene.ini = sgtest::ServerSetting(plain.HostPort());
         },
         SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail),
         TextMatch::WHOLE,
         OnDisk::NOTHING,
         false,
         {SG_LOG_ERROR, "TLS handshake with 127.0.0.1 port "}},
        // Looked at only after the outdated image and the owner file are gone.
        {"exactly 32 MiB free is a full disk",
         Both(OldImage(),
              [](DownloadScene& scene) {
                  // The owner file is written so that the check below can see it removed. The
                  // space is exactly the minimum, which is not enough, as
                  // FreeDiskMustExceedTheMinimum shows for the bounds around it.
                  sgtest::WriteFile(scene.agent.OwnerFilePath(), scene.agent.ExecutablePath());
                  zyn::test::SetDiskFreeSpace(32 * kMiB, true);
              }),
         SELF_GUARD_ERR_DISK_FULL, Text("disk is full"), TextMatch::WHOLE, OnDisk::NOTHING, false,
         kNoCause},
        {"module directory that cannot be made", BlockedModuleDir(), SELF_GUARD_ERR_MAKE_DIR,
         [](const DownloadScene& scene) { return "make dir fail for " + ModuleDir(scene); },
         TextMatch::WHOLE, OnDisk::NOTHING, false, kNoCause},
        {"module directory for eBPF that cannot be made",
         Both(BlockedModuleDir(), Fault(DownloadFault::NO_DIGEST)), SELF_GUARD_ERR_MAKE_DIR,
         [](const DownloadScene& scene) { return "make ebpf dir fail for " + ModuleDir(scene); },
         TextMatch::WHOLE, OnDisk::NOTHING, false, kNoBuildCause},
        {"something that is no file in the image's place",
         [](DownloadScene& scene) { sgtest::MakeDirs(scene.agent.DriverPath() + "/inside"); },
         SELF_GUARD_ERR_REMOVE_OLD_FILE, Text("remove old driver file fail"), TextMatch::WHOLE,
         OnDisk::NOTHING, false, kNoCause},
        {"owner file that cannot be written",
         [](DownloadScene& scene) { sgtest::MakeDirs(scene.agent.OwnerFilePath() + "/inside"); },
         SELF_GUARD_ERR_WRITE_OWNER, Text("write driver owner file file, last error code is "),
         TextMatch::NUMBER_AFTER, OnDisk::NOTHING, true, kNoCause},
        {"empty driver version",
         Both(Settings("driver_version=\n"),
              [](DownloadScene& scene) {
                  // Appends to the text set by the step before, so the server is valid and the
                  // empty version alone is to blame.
                  scene.ini += sgtest::ServerSetting(scene.server.HostPort());
              }),
         SELF_GUARD_ERR_OS_INFO, Text(kUrlFail), TextMatch::WHOLE, OnDisk::NOTHING, false,
         kNoCause},
        {"no download server configured", Settings("work_mode=1\n"), SELF_GUARD_ERR_OS_INFO,
         Text(kUrlFail), TextMatch::WHOLE, OnDisk::NOTHING, false, kNoCause},
        {"download server setting that is no origin",
         [](DownloadScene& scene) {
             scene.ini = sgtest::ServerSetting("ftp://" + scene.server.HostPort());
         },
         SELF_GUARD_ERR_OS_INFO, Text(kUrlFail), TextMatch::WHOLE, OnDisk::NOTHING, false,
         kNoCause},
        {"unknown operating system", [](DownloadScene&) { zyn::test::SetOSInfo("", "", false); },
         SELF_GUARD_ERR_OS_INFO, Text(""), TextMatch::WHOLE, OnDisk::NOTHING, false, kNoCause},
    };
    for (const PrepareCase& prepareCase : cases) {
        SCOPED_TRACE(prepareCase.name);
        // A fresh server, directory and log for each case, so requests and log lines belong to
        // this case alone.
        DownloadScene scene;
        // A null in the table makes an empty std::function, and calling that would throw.
        if (prepareCase.arrange) {
            prepareCase.arrange(scene);
        }
        std::string errorText;
        EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), prepareCase.code);
        ExpectErrorText(errorText, prepareCase.errorText(scene), prepareCase.match);
        ExpectOnDisk(scene, prepareCase.onDisk);
        ExpectCauseLogged(scene, prepareCase.cause);
        // The digest has a path of its own ending in .md5, so fetching it alone does not count as
        // asking for the image.
        EXPECT_EQ(scene.server.WasAskedFor(scene.agent.KoSubPath()), prepareCase.imageRequested);
        if (prepareCase.code == SELF_GUARD_ERR_SUCCESS) {
            // Each successful case here installed a new image, and with it goes an owner file that
            // holds the agent's executable path.
            EXPECT_EQ(sgtest::ReadFile(scene.agent.OwnerFilePath()), scene.agent.ExecutablePath());
        }
        if (prepareCase.code == SELF_GUARD_ERR_DISK_FULL) {
            // The case wrote this file itself, so its absence shows that the removal came before
            // the look at the disk.
            EXPECT_FALSE(sgtest::Exists(scene.agent.OwnerFilePath()));
        }
        if (prepareCase.code == SELF_GUARD_ERR_EBPF) {
            // The module's directory is wanted for eBPF as well, although no image goes into it.
            EXPECT_TRUE(IsDir(ModuleDir(scene)));
            // The road to eBPF; whether a fault led there is the cause's line.
            EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "retry as no ko md5 found"));
        }
    }
}

// A file this process cannot unlink while the object lives: root ignores permissions, so for
// root the file is made immutable; for anybody else its directory is made read-only.
class UnremovableFile {
public:
    // Leaves Active() false when neither way works, rather than failing, so the caller can skip
    // the test.
    explicit UnremovableFile(const std::string& path)
        : m_path(path), m_dir(std::filesystem::path(path).parent_path().string())
    {
        if (geteuid() != 0) {
            // Unlinking needs write permission on the directory, not on the file, so the directory
            // is the one to change.
            m_bActive = chmod(m_dir.c_str(), kReadOnlyDir) == 0;
            return;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        // The present flags are read first and one bit is added, so the file keeps its other
        // attributes.
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Fails on a file system without this attribute or without the right to set it; the
            // object then stays inactive.
            m_bActive = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            m_bImmutable = m_bActive;
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // Undoes the change, without which the temporary tree could not be deleted. The object must
    // therefore be destroyed before the scene that owns the tree, which declaring it after the
    // scene ensures.
    ~UnremovableFile()
    {
        // Goes by what the constructor really did instead of asking for the user again, and does
        // nothing if it achieved nothing.
        if (m_bImmutable) {
            const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
            }
            if (fd >= 0) {
                close(fd);
            }
        } else if (m_bActive) {
            EXPECT_EQ(chmod(m_dir.c_str(), kWritableDir), 0);
        }
    }

    // A copy would take the protection off while the other object still counts on it.
    UnremovableFile(const UnremovableFile&) = delete;
    UnremovableFile& operator=(const UnremovableFile&) = delete;

    // To be asked before relying on the file, as the constructor reports failure in no other way.
    bool Active() const { return m_bActive; }

private:
    static constexpr mode_t kReadOnlyDir = 0555;
    static constexpr mode_t kWritableDir = 0755;

    std::string m_path;
    std::string m_dir;
    bool m_bActive = false;
    bool m_bImmutable = false;
};

// The owner file names another agent and cannot be unlinked, so preparing ends there: no image is
// requested and the file keeps its content. It also shows that the old owner is removed before the
// download, not after it.
TEST(DownloadDriverImage, OwnerFileThatCannotBeRemovedStopsTheReplacement)
{
    DownloadScene scene;
    sgtest::WriteFile(scene.agent.OwnerFilePath(), "/opt/other/Braxell");
    const UnremovableFile unremovable(scene.agent.OwnerFilePath());
    if (!unremovable.Active()) {
        GTEST_SKIP() << "cannot make a file unremovable here (no immutable attribute)";
    }
    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_REMOVE_OWNER);
    EXPECT_EQ(errorText, "remove driver file owner file fail");
    EXPECT_FALSE(IsFile(scene.agent.DriverPath()));
    EXPECT_FALSE(scene.server.WasAskedFor(scene.agent.KoSubPath()));
    EXPECT_EQ(sgtest::ReadFile(scene.agent.OwnerFilePath()), "/opt/other/Braxell");
}

// With the served image already on disk, the digest decides alone. The padded one must lead to the
// same result, so blanks around a digest are dropped before the comparison.
TEST(DownloadDriverImage, CurrentImageIsKeptWithoutDownloadingIt)
{
    for (const DownloadFault fault : {DownloadFault::NONE, DownloadFault::PADDED_DIGEST}) {
        SCOPED_TRACE(static_cast<int>(fault));
        DownloadScene scene;
        scene.server.SetFault(fault);
        sgtest::WriteFile(scene.agent.DriverPath(), sgtest::DriverImage());
        std::string errorText;
        EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(sgtest::ReadFile(scene.agent.DriverPath()), sgtest::DriverImage());
        // The whole list of requests is compared, so a second digest fetch would fail as well as a
        // download of the image.
        EXPECT_EQ(scene.server.Requests(),
                  std::vector<std::string>{"/download/linux64/Quorvane/" +
                                           std::string(sgtest::kDriverVersion) + "/" +
                                           scene.agent.KoSubPath() + ".md5"});
        // The owner file is written along with a new image, so keeping the old image creates none.
        EXPECT_FALSE(sgtest::Exists(scene.agent.OwnerFilePath()));
        EXPECT_TRUE(
            scene.log.HasLine(kLogSource, SG_LOG_INFO, "driver bin is same, no need to update it"));
        // The image on disk is read in four slices with a pause between each two.
        EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, kDigestSlicePause), 3u);
    }
}

// Asks the question without acting on it. A missing digest is reported as a failed download here,
// whereas PrepareSelfGuardDriverBin turns the same situation into the eBPF code.
TEST(DownloadDriverImage, NeedForAnUpdateFollowsTheServersDigest)
{
    struct NeedCase {
        const char* name;
        Arrange arrange;
        SELF_GUARD_ERROR code;
        const char* errorText;
        bool needUpdate;
    };
    const std::vector<NeedCase> cases = {
        {"no image on disk", nullptr, SELF_GUARD_ERR_SUCCESS, "", true},
        {"current image",
         [](DownloadScene& scene) {
             sgtest::WriteFile(scene.agent.DriverPath(), sgtest::DriverImage());
         },
         SELF_GUARD_ERR_SUCCESS, "", false},
        {"another image", OldImage(), SELF_GUARD_ERR_SUCCESS, "", true},
        {"no digest", Fault(DownloadFault::NO_DIGEST), SELF_GUARD_ERR_DOWNLOAD_FAIL,
         kDigestFetchFail, true},
        {"no server", Settings(""), SELF_GUARD_ERR_OS_INFO, kUrlFail, true},
        {"unknown kernel release", [](DownloadScene&) { zyn::test::SetOSInfo("", "", false); },
         SELF_GUARD_ERR_OS_INFO, "", true},
    };
    for (const NeedCase& needCase : cases) {
        SCOPED_TRACE(needCase.name);
        DownloadScene scene;
        if (needCase.arrange) {
            needCase.arrange(scene);
        }
        // Starts as true, so the current image is the one case that must change it. After a
        // failure the caller still sees true.
        bool needUpdate = true;
        std::string errorText;
        EXPECT_EQ(scene.Worker().IsDriverBinNeedUpdate(needUpdate, errorText), needCase.code);
        EXPECT_EQ(errorText, needCase.errorText);
        EXPECT_EQ(needUpdate, needCase.needUpdate);
        // The digest is enough for the answer, so the image itself is not fetched.
        EXPECT_FALSE(scene.server.WasAskedFor(scene.agent.KoSubPath()));
    }
}

TEST(DownloadDriverImage, UrlIsBuiltFromTheConfiguredServer)
{
    struct UrlCase {
        const char* setting;
        SELF_GUARD_ERROR code;
        // The expected scheme and host: https is put in front when the setting has no scheme, and
        // a slash at the end is dropped.
        const char* origin;
        // Set for a plain http origin that is accepted. One that is refused because of its path
        // gives no warning.
        bool warned;
    };
    // Accepted are a host, an optional port and an http or https scheme. A path, a query, a user
    // name, another scheme or a missing host makes the setting unusable.
    const UrlCase cases[] = {
        {"drivers.example.net", SELF_GUARD_ERR_SUCCESS, "https://drivers.example.net", false},
        {"drivers.example.net:8443", SELF_GUARD_ERR_SUCCESS, "https://drivers.example.net:8443",
         false},
        {"https://drivers.example.net/", SELF_GUARD_ERR_SUCCESS, "https://drivers.example.net",
         false},
        {"[::1]:8443", SELF_GUARD_ERR_SUCCESS, "https://[::1]:8443", false},
        {"http://10.0.0.5:8080", SELF_GUARD_ERR_SUCCESS, "http://10.0.0.5:8080", true},
        {"", SELF_GUARD_ERR_OS_INFO, "", false},
        {"https://", SELF_GUARD_ERR_OS_INFO, "", false},
        {"ftp://drivers.example.net", SELF_GUARD_ERR_OS_INFO, "", false},
        {"drivers.example.net/download", SELF_GUARD_ERR_OS_INFO, "", false},
        {"user@drivers.example.net", SELF_GUARD_ERR_OS_INFO, "", false},
        {"drivers.example.net?x=1", SELF_GUARD_ERR_OS_INFO, "", false},
        {"http://drivers.example.net/download", SELF_GUARD_ERR_OS_INFO, "", false},
    };
    for (const UrlCase& urlCase : cases) {
        SCOPED_TRACE(urlCase.setting);
        DownloadScene scene;
        scene.ini = sgtest::ServerSetting(urlCase.setting);
        // A mark that must survive a failure, which shows that the output is written on success
        // only.
        std::string url = "untouched";
        EXPECT_EQ(scene.Worker().GetDriverDownloadUrlForLinux(url), urlCase.code);
        EXPECT_EQ(url, urlCase.code == SELF_GUARD_ERR_SUCCESS ? sgtest::ModuleUrlAt(urlCase.origin)
                                                              : std::string("untouched"));
        // The warning quotes the setting as it was written, not the origin made from it.
        const std::string warning = std::string("driver download server ") + urlCase.setting +
                                    " is not https, the image is not authenticated";
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR, warning), urlCase.warned);
        // Expected for the unusable settings too, so the module's path is worked out before the
        // server is judged.
        EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO,
                                      "ko sub path is " + scene.agent.KoSubPath()));
    }
}

TEST(DownloadDriverImage, PlainHttpIsWarnedAboutAtEveryUse)
{
    DownloadScene scene;
    DriverDownloadServer& plain =
        scene.AddServer(sgtest::TrustedAuthority(), DriverDownloadServer::PLAIN);
    const std::string setting = "http://" + plain.HostPort();
    scene.ini = sgtest::ServerSetting(setting);
    std::string errorText;
    // Asserted, since the count below is meaningful only if both the digest and the image were
    // fetched.
    ASSERT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
    std::size_t warnings = 0;
    for (const zyn::LogRecord& record : scene.log.Records()) {
        // The comparison yields 0 or 1, which is added to the count; the text has to match in
        // full.
        warnings += record.file == kLogSource && record.level == SG_LOG_ERROR &&
                    record.text == "driver download server " + setting +
                                       " is not https, the image is not authenticated";
    }
    // Once for the digest, once for the image.
    EXPECT_EQ(warnings, 2u);
}

TEST(DownloadDriverImage, EmptyVersionOrSubPathNeedsNoServer)
{
    DownloadScene scene;
    // The server is a working one, so the failure must come from the empty version.
    scene.ini = "driver_version=\n" + sgtest::ServerSetting(scene.server.HostPort());
    std::string url;
    EXPECT_EQ(scene.Worker().GetDriverDownloadUrlForLinux(url), SELF_GUARD_ERR_OS_INFO);
    zyn::test::SetOSInfo("", "", false);
    EXPECT_EQ(scene.Worker().GetDriverDownloadUrlForLinux(url), SELF_GUARD_ERR_OS_INFO);
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "get os info or kernel release fail"));
    // It began empty, and neither failure may put a partial URL into it.
    EXPECT_TRUE(url.empty());
    EXPECT_TRUE(scene.server.Requests().empty());
}

// An image that never ends is cut off at the size bound of a module image instead of filling
// the disk for the whole download time-out.
TEST(DownloadDriverImage, EndlessImageIsCutOffAtTheImageSizeBound)
{
    DownloadScene scene;
    scene.server.SetFault(DownloadFault::ENDLESS_IMAGE);
    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_DOWNLOAD_FAIL);
    EXPECT_FALSE(IsFile(scene.agent.DriverPath()));
    // Counted by the server, so it can exceed what the client accepted by what was still on its
    // way. Hence the upper limit of twice the bound instead of the bound itself.
    const unsigned long long sent = scene.server.EndlessBytesSent();
    EXPECT_GE(sent, kMaxWholeFileSize);
    EXPECT_LT(sent, 2ull * kMaxWholeFileSize);
}

// A digest answer that never starts ends with the digest's own time-out (10 s), well before
// the host's default of 30 s, and the install falls back to eBPF.
TEST(DownloadDriverImage, StalledDigestEndsAtItsTimeOut)
{
    DownloadScene scene;
    scene.server.SetFault(DownloadFault::STALLED_DIGEST);
    std::string errorText;
    // Fetched before the clock starts, so the time taken to set the worker up is not measured.
    CSelfGuardWorker& worker = scene.Worker();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(worker.PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_EBPF);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errorText, kDigestFetchFail);
    // One second below the time-out to allow for coarse timers. The upper limit of 25 s leaves a
    // slow machine some room and still lies under the default of 30 s.
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(25));
}

// What the HTTP service is handed: the digest fetch bounded by 10 s and never redirected, the
// image download by 60 s into a file of the module's name below the module's directory.
TEST(DownloadDriverImage, RequestsCarryTheirOwnTimeOutsAndOptions)
{
    // The parts of a request this test compares. In the expected rows localFile is a bare file
    // name, as the directory is checked on its own.
    struct Request {
        std::string url;
        bool download;
        int connectTimeoutMs;
        int timeoutMs;
        bool followRedirect;
        std::string localFile;
    };
    DownloadScene scene;
    std::mutex mutex;
    std::vector<Request> requests;
    // The observer refers to the local mutex and list, so it has to be taken out again before the
    // test returns. The lock covers calls that come from another thread.
    zyn::test::SetHttpRequestObserver([&](const HttpRequestInfo& request, bool download) {
        const std::lock_guard<std::mutex> lock(mutex);
        requests.push_back({request.httpInfo.strUrl, download, request.httpInfo.nConnectTimeout,
                            request.httpInfo.nTimeout, request.bFollowRedirect,
                            request.httpInfo.strLocalFile});
    });
    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_SUCCESS);
    zyn::test::SetHttpRequestObserver(nullptr);

    const std::string url = sgtest::ModuleUrlAt("https://" + scene.server.HostPort());
    const std::filesystem::path module(scene.agent.DriverPath());
    // In the order they must arrive: the digest decides whether the image is fetched at all. Times
    // are in milliseconds, so 10000 is 10 s.
    const std::vector<Request> expected = {
        {url + ".md5", false, 10000, 10000, false, ""},
        {url, true, 10000, 60000, true, module.filename().string()},
    };
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].url);
        EXPECT_EQ(requests[i].url, expected[i].url);
        EXPECT_EQ(requests[i].download, expected[i].download);
        EXPECT_EQ(requests[i].connectTimeoutMs, expected[i].connectTimeoutMs);
        EXPECT_EQ(requests[i].timeoutMs, expected[i].timeoutMs);
        EXPECT_EQ(requests[i].followRedirect, expected[i].followRedirect);
        const std::filesystem::path local(requests[i].localFile);
        EXPECT_EQ(local.filename().string(), expected[i].localFile);
        if (expected[i].download) {
            // The local file lies one directory below the module's own: the parent of its parent
            // is the module's directory. The image thus arrives beside the final place and not in
            // it.
            EXPECT_EQ(local.parent_path().parent_path(), module.parent_path());
        }
    }
}

// A small file system mounted on the install directory, in a mount namespace of this thread
// alone, so nothing of it outlives the test.
class SmallInstallFileSystem {
public:
    // A step that fails leaves its reason in m_strWhyNot and ends the constructor, so the test can
    // skip with that text.
    explicit SmallInstallFileSystem(const std::string& dir) : m_strDir(dir)
    {
        if (geteuid() != 0) {
            m_strWhyNot = "mounting a small file system needs root";
            return;
        }
        sgtest::MakeDirs(dir);
        // The order matters: first a namespace for this thread, then private propagation for the
        // whole tree, then the mount. With shared propagation the new mount could still show up
        // outside.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_strWhyNot = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
            m_strWhyNot = std::string("no tmpfs with a size: ") + std::strerror(errno);
            return;
        }
        m_bMounted = true;
    }
    ~SmallInstallFileSystem()
    {
        if (m_bMounted) {
            // A lazy unmount works even if something below is still open. It has to come before
            // the scene deletes its tree, so the object is declared after the scene.
            umount2(m_strDir.c_str(), MNT_DETACH);
        }
    }
    SmallInstallFileSystem(const SmallInstallFileSystem&) = delete;
    SmallInstallFileSystem& operator=(const SmallInstallFileSystem&) = delete;

    // Empty exactly when the file system is mounted.
    const std::string& WhyNot() const { return m_strWhyNot; }

private:
    std::string m_strDir;
    std::string m_strWhyNot;
    bool m_bMounted = false;
};

// The agent's own disk has room; the install directory's does not.
TEST(DownloadDriverImage, AFullFileSystemUnderTheInstallDirectoryIsADiskFullBeforeAnyDownload)
{
    DownloadScene scene;
    const SmallInstallFileSystem small(scene.agent.InstallDir());
    if (!small.WhyNot().empty()) {
        GTEST_SKIP() << small.WhyNot();
    }
    // Fill it up but for a few MiB.
    const int fill =
        open((scene.agent.InstallDir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    // Reserves real blocks, which setting a file length would not do on tmpfs. It returns an error
    // number rather than -1, so it is compared with 0.
    ASSERT_EQ(posix_fallocate(fill, 0, static_cast<off_t>(5 * kMiB)), 0);
    close(fill);
    // The scene has set a fixed, generous amount of free space; from here on the real file system
    // is asked, or the filler would have no effect.
    zyn::test::MeasureDiskFreeSpace();

    std::string errorText;
    EXPECT_EQ(scene.Worker().PrepareSelfGuardDriverBin(errorText), SELF_GUARD_ERR_DISK_FULL);
    EXPECT_EQ(errorText, "disk is full");
    // The mount has 8 MiB and the filler takes 5, which leaves the 3 MiB named here. This shows
    // that the install directory's file system was measured.
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_ERROR,
                                  "there is no enough space for rtap, free disk is 3M"));
    EXPECT_FALSE(scene.server.WasAskedFor(scene.agent.KoSubPath()));
    EXPECT_FALSE(sgtest::Exists(scene.agent.DriverPath()));
}

TEST(DownloadDriverImage, FreeDiskMustExceedTheMinimum)
{
    struct DiskCase {
        uint64_t freeBytes;
        // When the size cannot be found out, the check lets the install go on and logs nothing, as
        // the last row shows.
        bool queryOk;
        bool enough;
        const char* logged;
    };
    // Free space is cut down to whole MiB and must then be greater than 32. One byte less than 33
    // MiB becomes 32 and is refused, while 33 MiB passes.
    const DiskCase cases[] = {
        {32 * kMiB, true, false, "there is no enough space for rtap, free disk is 32M"},
        {33 * kMiB - 1, true, false, "there is no enough space for rtap, free disk is 32M"},
        {33 * kMiB, true, true, nullptr},
        {0, true, false, "there is no enough space for rtap, free disk is 0M"},
        {0, false, true, nullptr},
    };
    for (const DiskCase& diskCase : cases) {
        SCOPED_TRACE(diskCase.freeBytes);
        zyn::CLogCapture log;
        zyn::test::SetDiskFreeSpace(diskCase.freeBytes, diskCase.queryOk);
        EXPECT_EQ(CheckDiskSize(32), diskCase.enough);
        if (diskCase.logged != nullptr) {
            EXPECT_TRUE(log.HasLine(kLogSource, SG_LOG_ERROR, diskCase.logged));
        } else {
            EXPECT_TRUE(log.Records().empty());
        }
    }
    // There is no scene here whose destructor would do this, and a forced size would carry over to
    // later tests in the same process.
    zyn::test::ResetAll();
}

}  // namespace
