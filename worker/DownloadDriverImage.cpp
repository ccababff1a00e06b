#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "DirUtil.h"
#include "HttpUtil.h"
#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/AgentTreeFile.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StopEvent.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "events/DeferredErrorEvents.h"
#include "install/InstallPaths.h"
#include "worker/DriverImage.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "DownloadDriverImage";

constexpr char kHttpsScheme[] = "https://";
constexpr char kHttpScheme[] = "http://";
constexpr char kSchemeMark[] = "://";
// What may not stand in a host or host:port: a path, a query, a fragment, user information.
constexpr char kNotInOrigin[] = "/?#@\\ \t\r\n";
constexpr char kDownloadPath[] = "/download/linux64/Quorvane/";
constexpr char kDigestSuffix[] = ".md5";

constexpr int kDigestTimeoutMs = 10000;
constexpr int kDownloadTimeoutMs = 60000;
constexpr int kHttpOk = 200;
constexpr int kHttpNotFound = 404;
constexpr char kNoBuildText[] = " (the server has no driver build for this kernel)";
constexpr char kNoHttpText[] = "no http service";

constexpr unsigned long kMinFreeDiskMiB = 32;
constexpr unsigned int kMiBShift = 20;

constexpr char kUrlFailText[] = "get driver download url fail";
constexpr char kDigestFetchFailText[] = "download ko md5 file fail";
constexpr char kRemoveOldFileText[] = "remove old driver file fail";
constexpr char kRemoveOwnerText[] = "remove driver file owner file fail";
constexpr char kDiskFullText[] = "disk is full";
constexpr char kMakeDirText[] = "make dir fail for ";
constexpr char kMakeEbpfDirText[] = "make ebpf dir fail for ";
constexpr char kWriteOwnerText[] = "write driver owner file file, last error code is ";
constexpr char kImageFailText[] = "download driver bin fail from ";
constexpr char kDigestMismatchText[] = "the downloaded driver bin does not match its md5, removed";

// The origin of the configured server: a bare host or host:port is HTTPS; an explicit http://
// origin serves hosts without TLS and is warned about at every use, as only TLS authenticates
// the image (its digest travels over the same channel). Empty when the setting is unusable.
std::string DownloadOrigin(const std::string& server)
{
    bool plain = false;
    std::string host = server;
    if (zyn::CStringUtil::StartWith(server, kHttpsScheme, true)) {
        host = server.substr(sizeof kHttpsScheme - 1);
    } else if (zyn::CStringUtil::StartWith(server, kHttpScheme, true)) {
        host = server.substr(sizeof kHttpScheme - 1);
        plain = true;
    } else if (server.find(kSchemeMark) != std::string::npos) {
        return std::string();
    }
    if (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    if (host.empty() || host.find_first_of(kNotInOrigin) != std::string::npos) {
        return std::string();
    }
    if (!plain) {
        return kHttpsScheme + host;
    }
    SG_LOG(SG_LOG_ERROR, "driver download server %s is not https, the image is not authenticated",
           server.c_str());
    return kHttpScheme + host;
}

// A transfer that failed as expected, or because the agent is stopping, is news, not a fault.
int FailureLevel(bool expected)
{
    return expected || zyn::IsThreadStopRequested() ? SG_LOG_INFO : SG_LOG_ERROR;
}

// Why no digest came, and whether that means the server has no build for this kernel (a
// normal outcome: eBPF takes over) rather than a fault on the way to it.
struct DigestFailure {
    std::string reason;
    bool noBuild = false;
};

// Only a 200 answer carries a digest: the fetch does not follow redirects.
bool FetchDigest(const std::string& digestUrl, std::string& digest, DigestFailure& failure)
{
    IHttpUtil* http = GetHttpInstance();
    if (http == nullptr) {
        failure.reason = kNoHttpText;
        return false;
    }
    HttpRequestInfo request;
    request.httpInfo.strUrl = digestUrl;
    request.httpInfo.nTimeout = kDigestTimeoutMs;
    // The transfer stops at the host's body bound: an MD5 text is 32 characters.
    request.httpInfo.nMaxFileSize = static_cast<long long>(zyn::kHttpGetMaxBodyBytes);
    request.bFollowRedirect = false;
    if (!http->HttpGet(request)) {
        failure.noBuild = request.httpInfo.nHttpCode == kHttpNotFound;
        failure.reason = request.strFailure + (failure.noBuild ? kNoBuildText : "");
        return false;
    }
    if (request.httpInfo.nHttpCode != kHttpOk) {
        failure.reason = "HTTP status " + std::to_string(request.httpInfo.nHttpCode);
        return false;
    }
    digest = zyn::CStringUtil::stringTrimmed(request.httpInfo.strResponse);
    // An empty answer names no image; it would "match" an image that cannot be read.
    if (digest.empty()) {
        failure.reason = "empty digest";
        return false;
    }
    return true;
}

// A missing digest means the kernel module cannot be had, which the server is told after the
// task's own result: the install goes on through eBPF or fails, never quietly.
bool FetchDigestOrReport(const std::string& moduleUrl, std::string& digest)
{
    const std::string digestUrl = moduleUrl + kDigestSuffix;
    DigestFailure failure;
    if (FetchDigest(digestUrl, digest, failure)) {
        return true;
    }
    const std::string info =
        std::string(kDigestFetchFailText) + " from " + digestUrl + ": " + failure.reason;
    SG_LOG(FailureLevel(failure.noBuild), "%s", info.c_str());
    DeferAppError(info);
    return false;
}

// The cause is the host's; `failure` says what went wrong, for the log and the task's text.
bool DownloadImage(const std::string& moduleUrl, const std::string& driverPath,
                   std::string& failure)
{
    IHttpUtil* http = GetHttpInstance();
    if (http == nullptr) {
        failure = kNoHttpText;
        return false;
    }
    HttpRequestInfo request;
    request.httpInfo.strUrl = moduleUrl;
    request.httpInfo.strLocalFile = driverPath;
    request.httpInfo.nTimeout = kDownloadTimeoutMs;
    request.httpInfo.nMaxFileSize = static_cast<long long>(kMaxWholeFileSize);
    if (http->HttpDownload(request)) {
        return true;
    }
    failure = request.strFailure;
    return false;
}

SELF_GUARD_ERROR ModuleUrl(CSelfGuardWorker& worker, std::string& url, std::string& errorText)
{
    const SELF_GUARD_ERROR result = worker.GetDriverDownloadUrlForLinux(url);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        errorText = kUrlFailText;
    }
    return result;
}

// The image's directory below the install directory, and its file name.
struct ImagePlace {
    std::string dirPath;
    std::string relativeDir;
    std::string name;
};

ImagePlace ImagePlaceOf(const std::string& driverPath)
{
    const std::string installDir = GetSelfGuardInstallDir();
    const std::string below = driverPath.substr(installDir.size() + 1);
    const std::string::size_type slash = below.rfind('/');
    ImagePlace place;
    place.dirPath = zyn::CToolUtil::GetFileDirPath(driverPath);
    place.relativeDir = slash == std::string::npos ? std::string() : below.substr(0, slash);
    place.name = slash == std::string::npos ? below : below.substr(slash + 1);
    return place;
}

// Only what was read from the download and verified takes the image's place, by a rename: a
// link or file planted there is replaced, never written through.
bool VerifyAndPlace(int privateDir, int dir, const std::string& name,
                    const std::string& serverDigest, CDriverImage& image, std::string& failure)
{
    if (!image.Read(privateDir, name)) {
        failure = "the downloaded driver bin cannot be read";
        return false;
    }
    if (image.Digest() != serverDigest) {
        failure = kDigestMismatchText;
        image.Forget();
        return false;
    }
    if (::renameat(privateDir, name.c_str(), dir, name.c_str()) != 0) {
        failure =
            "the downloaded driver bin cannot take its place, error is " + std::to_string(errno);
        image.Forget();
        return false;
    }
    return true;
}

// The host writes the download into a fresh private directory of ours, in which nobody else
// can have planted anything. `failure` names the URL and what went wrong.
bool DownloadVerifiedImage(const std::string& moduleUrl, int dir, const ImagePlace& place,
                           const std::string& serverDigest, CDriverImage& image,
                           std::string& failure)
{
    std::string privateName;
    const CUniqueFd privateDir = MakePrivateDir(dir, place.name, privateName);
    if (!privateDir.Valid()) {
        failure =
            "make download dir fail in " + place.dirPath + ", error is " + std::to_string(errno);
        return false;
    }
    const std::string download = place.dirPath + "/" + privateName + "/" + place.name;
    std::string cause;
    const bool placed =
        DownloadImage(moduleUrl, download, cause) &&
        VerifyAndPlace(privateDir.Get(), dir, place.name, serverDigest, image, cause);
    static_cast<void>(RemovePrivateDir(dir, privateName));
    if (!placed) {
        failure = kImageFailText + moduleUrl + ": " + cause;
    }
    return placed;
}

}  // namespace

SELF_GUARD_ERROR CSelfGuardWorker::GetDriverDownloadUrlForLinux(std::string& url)
{
    const std::string subPath = GetKoSubPath(false);
    if (subPath.empty()) {
        SG_LOG(SG_LOG_ERROR, "get os info or kernel release fail");
        return SELF_GUARD_ERR_OS_INFO;
    }
    SG_LOG(SG_LOG_INFO, "ko sub path is %s", subPath.c_str());
    const std::string version = m_config.GetDriverVersion();
    if (version.empty()) {
        return SELF_GUARD_ERR_OS_INFO;
    }
    const std::string origin = DownloadOrigin(m_config.GetDriverDownloadServer());
    if (origin.empty()) {
        SG_LOG(SG_LOG_ERROR, "driver download server is not set or not usable: %s",
               m_config.GetDriverDownloadServer().c_str());
        return SELF_GUARD_ERR_OS_INFO;
    }
    url = origin + kDownloadPath + version + "/" + subPath;
    return SELF_GUARD_ERR_SUCCESS;
}

SELF_GUARD_ERROR CSelfGuardWorker::IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText)
{
    CDriverImage image;
    return IsDriverBinNeedUpdate(needUpdate, errorText, image);
}

SELF_GUARD_ERROR CSelfGuardWorker::IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText,
                                                         CDriverImage& image)
{
    std::string serverDigest;
    return IsDriverBinNeedUpdate(needUpdate, errorText, serverDigest, image);
}

SELF_GUARD_ERROR CSelfGuardWorker::IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText,
                                                         std::string& serverDigest,
                                                         CDriverImage& image)
{
    const std::string driverPath = GetDriverPath();
    if (driverPath.empty()) {
        return SELF_GUARD_ERR_OS_INFO;
    }
    std::string moduleUrl;
    const SELF_GUARD_ERROR urlResult = ModuleUrl(*this, moduleUrl, errorText);
    if (urlResult != SELF_GUARD_ERR_SUCCESS) {
        return urlResult;
    }
    if (!FetchDigestOrReport(moduleUrl, serverDigest)) {
        errorText = kDigestFetchFailText;
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    // The file is read once; the digest is taken of that copy, which is also what gets loaded.
    const ImagePlace place = ImagePlaceOf(driverPath);
    const CUniqueFd dir = OpenSelfGuardInstallDir(place.relativeDir, false);
    if (!dir.Valid() || !image.Read(dir.Get(), place.name)) {
        needUpdate = true;
        return SELF_GUARD_ERR_SUCCESS;
    }
    // Exact text comparison: a digest in capital letters names no image of this procedure.
    needUpdate = image.Digest() != serverDigest;
    if (needUpdate) {
        image.Forget();
    } else {
        SG_LOG(SG_LOG_INFO, "driver bin is same, no need to update it");
    }
    return SELF_GUARD_ERR_SUCCESS;
}

SELF_GUARD_ERROR CSelfGuardWorker::PrepareSelfGuardDriverBin(std::string& errorText)
{
    CDriverImage image;
    return PrepareSelfGuardDriverBin(errorText, image);
}

SELF_GUARD_ERROR CSelfGuardWorker::PrepareSelfGuardDriverBin(std::string& errorText,
                                                             CDriverImage& image)
{
    const std::string driverPath = GetDriverPath();
    if (driverPath.empty()) {
        return SELF_GUARD_ERR_OS_INFO;
    }
    bool needUpdate = true;
    std::string serverDigest;
    const SELF_GUARD_ERROR result =
        IsDriverBinNeedUpdate(needUpdate, errorText, serverDigest, image);
    // A stop that ended the fetch says nothing about this kernel's build: nothing is loaded.
    if (result == SELF_GUARD_ERR_DOWNLOAD_FAIL && zyn::IsThreadStopRequested()) {
        return result;
    }
    if (result == SELF_GUARD_ERR_DOWNLOAD_FAIL) {
        // No module build for this kernel, or no server: the eBPF back-end takes over. Which
        // of the two it was is logged where the fetch failed, at the level it is.
        SG_LOG(SG_LOG_INFO, "retry as no ko md5 found");
        const ImagePlace place = ImagePlaceOf(driverPath);
        if (!OpenSelfGuardInstallDir(place.relativeDir, true).Valid()) {
            errorText = kMakeEbpfDirText + place.dirPath;
            return SELF_GUARD_ERR_MAKE_DIR;
        }
        return SELF_GUARD_ERR_EBPF;
    }
    if (result != SELF_GUARD_ERR_SUCCESS) {
        SG_LOG(SG_LOG_ERROR, "check self guard driver md5 fail");
        return result;
    }
    if (!needUpdate) {
        return SELF_GUARD_ERR_SUCCESS;
    }
    return ReplaceDriverBin(driverPath, serverDigest, errorText, image);
}

SELF_GUARD_ERROR CSelfGuardWorker::ReplaceDriverBin(const std::string& driverPath,
                                                    const std::string& serverDigest,
                                                    std::string& errorText, CDriverImage& image)
{
    const ImagePlace place = ImagePlaceOf(driverPath);
    // Anything in the image's place counts, so that a directory there is reported as such; a
    // link there goes itself, never what it names.
    const CUniqueFd oldDir = OpenSelfGuardInstallDir(place.relativeDir, false);
    if (oldDir.Valid() && !RemoveFileAt(oldDir.Get(), place.name)) {
        errorText = kRemoveOldFileText;
        return SELF_GUARD_ERR_REMOVE_OLD_FILE;
    }
    if (!RemoveSelfGuardDriverOwnerFile()) {
        errorText = kRemoveOwnerText;
        return SELF_GUARD_ERR_REMOVE_OWNER;
    }
    if (!CheckDiskSize(kMinFreeDiskMiB)) {
        errorText = kDiskFullText;
        return SELF_GUARD_ERR_DISK_FULL;
    }
    const CUniqueFd dir = OpenSelfGuardInstallDir(place.relativeDir, true);
    if (!dir.Valid()) {
        errorText = kMakeDirText + place.dirPath;
        return SELF_GUARD_ERR_MAKE_DIR;
    }
    std::string moduleUrl;
    const SELF_GUARD_ERROR urlResult = ModuleUrl(*this, moduleUrl, errorText);
    if (urlResult != SELF_GUARD_ERR_SUCCESS) {
        return urlResult;
    }
    std::string failure;
    if (!DownloadVerifiedImage(moduleUrl, dir.Get(), place, serverDigest, image, failure)) {
        // The failed download sets no text of its own: the cause is all it says.
        SG_LOG(FailureLevel(false), "%s", failure.c_str());
        errorText += (errorText.empty() ? "" : "; ") + failure;
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    if (!WriteSelfGuardDriverOwnerPath()) {
        // The write's error number, before the removal can replace it.
        const int writeError = zyn::CToolUtil::GetLastErrorCode();
        static_cast<void>(RemoveFileAt(dir.Get(), place.name));
        image.Forget();
        errorText = kWriteOwnerText + std::to_string(writeError);
        return SELF_GUARD_ERR_WRITE_OWNER;
    }
    return SELF_GUARD_ERR_SUCCESS;
}

namespace {

// The file system the image is written to: its directory, or the nearest one above it that
// exists (the download makes the rest), wherever the agent itself runs from.
std::string ImageFileSystemPath()
{
    std::string dir = zyn::CToolUtil::GetFileDirPath(GetDriverPath());
    if (dir.empty()) {
        dir = GetSelfGuardInstallDir();
    }
    while (!dir.empty() && !zyn::CDirUtil::IsDir(dir)) {
        dir = zyn::CToolUtil::GetFileDirPath(dir);
    }
    return dir.empty() ? "/" : dir;
}

}  // namespace

bool CheckDiskSize(unsigned long minFreeMiB)
{
    uint64_t freeBytes = 0;
    if (!zyn::CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr, ImageFileSystemPath())) {
        return true;
    }
    const uint64_t freeMiB = freeBytes >> kMiBShift;
    if (freeMiB > minFreeMiB) {
        return true;
    }
    // Only reached with at most minFreeMiB MiB free, so the number fits.
    SG_LOG(SG_LOG_ERROR, "there is no enough space for rtap, free disk is %dM",
           static_cast<int>(freeMiB));
    return false;
}
