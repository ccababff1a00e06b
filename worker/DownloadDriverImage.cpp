#include <cstdint>
#include <string>

#include "DirUtil.h"
#include "FileInfo.h"
#include "FileUtil.h"
#include "HttpUtil.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StopEvent.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "install/InstallPaths.h"
#include "worker/FileDigest.h"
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

// Exact text comparison: a digest in capital letters names no image of this procedure.
bool HasDigest(const std::string& path, const std::string& digest)
{
    return GetFileDigestText(path) == digest;
}

// Only a 200 answer carries a digest: the fetch does not follow redirects.
bool FetchDigest(const std::string& moduleUrl, std::string& digest)
{
    IHttpUtil* http = GetHttpInstance();
    if (http == nullptr) {
        return false;
    }
    HttpRequestInfo request;
    request.httpInfo.strUrl = moduleUrl + kDigestSuffix;
    request.httpInfo.nTimeout = kDigestTimeoutMs;
    // The transfer stops at the host's body bound: an MD5 text is 32 characters.
    request.httpInfo.nMaxFileSize = static_cast<long long>(zyn::kHttpGetMaxBodyBytes);
    request.bFollowRedirect = false;
    if (!http->HttpGet(request) || request.httpInfo.nHttpCode != kHttpOk) {
        return false;
    }
    digest = zyn::CStringUtil::stringTrimmed(request.httpInfo.strResponse);
    // An empty answer names no image; it would "match" an image that cannot be read.
    return !digest.empty();
}

bool DownloadImage(const std::string& moduleUrl, const std::string& driverPath)
{
    IHttpUtil* http = GetHttpInstance();
    if (http == nullptr) {
        return false;
    }
    HttpRequestInfo request;
    request.httpInfo.strUrl = moduleUrl;
    request.httpInfo.strLocalFile = driverPath;
    request.httpInfo.nTimeout = kDownloadTimeoutMs;
    request.httpInfo.nMaxFileSize = static_cast<long long>(kMaxWholeFileSize);
    return http->HttpDownload(request);
}

SELF_GUARD_ERROR ModuleUrl(CSelfGuardWorker& worker, std::string& url, std::string& errorText)
{
    const SELF_GUARD_ERROR result = worker.GetDriverDownloadUrlForLinux(url);
    if (result != SELF_GUARD_ERR_SUCCESS) {
        errorText = kUrlFailText;
    }
    return result;
}

bool EnsureDirectory(const std::string& dir)
{
    return zyn::CDirUtil::IsDir(dir) || zyn::CDirUtil::MakeDirPath(dir);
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
    std::string serverDigest;
    return IsDriverBinNeedUpdate(needUpdate, errorText, serverDigest);
}

SELF_GUARD_ERROR CSelfGuardWorker::IsDriverBinNeedUpdate(bool& needUpdate, std::string& errorText,
                                                         std::string& serverDigest)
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
    if (!FetchDigest(moduleUrl, serverDigest)) {
        errorText = kDigestFetchFailText;
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    if (!zyn::CFileUtil::IsFile(driverPath)) {
        needUpdate = true;
        return SELF_GUARD_ERR_SUCCESS;
    }
    needUpdate = !HasDigest(driverPath, serverDigest);
    if (!needUpdate) {
        SG_LOG(SG_LOG_INFO, "driver bin is same, no need to update it");
    }
    return SELF_GUARD_ERR_SUCCESS;
}

SELF_GUARD_ERROR CSelfGuardWorker::PrepareSelfGuardDriverBin(std::string& errorText)
{
    const std::string driverPath = GetDriverPath();
    if (driverPath.empty()) {
        return SELF_GUARD_ERR_OS_INFO;
    }
    bool needUpdate = true;
    std::string serverDigest;
    const SELF_GUARD_ERROR result = IsDriverBinNeedUpdate(needUpdate, errorText, serverDigest);
    // A stop that ended the fetch says nothing about this kernel's build: nothing is loaded.
    if (result == SELF_GUARD_ERR_DOWNLOAD_FAIL && zyn::IsThreadStopRequested()) {
        return result;
    }
    if (result == SELF_GUARD_ERR_DOWNLOAD_FAIL) {
        // No module build for this kernel, or no server: the eBPF back-end takes over.
        SG_LOG(SG_LOG_ERROR, "retry as no ko md5 found");
        const std::string dir = zyn::CToolUtil::GetFileDirPath(driverPath);
        if (!EnsureDirectory(dir)) {
            errorText = kMakeEbpfDirText + dir;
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
    return ReplaceDriverBin(driverPath, serverDigest, errorText);
}

SELF_GUARD_ERROR CSelfGuardWorker::ReplaceDriverBin(const std::string& driverPath,
                                                    const std::string& serverDigest,
                                                    std::string& errorText)
{
    // Anything in the image's place counts, so that a directory there is reported as such.
    if (zyn::CFileInfo(driverPath).exists() && !zyn::CFileUtil::RemoveFile(driverPath)) {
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
    const std::string dir = zyn::CToolUtil::GetFileDirPath(driverPath);
    if (!EnsureDirectory(dir)) {
        errorText = kMakeDirText + dir;
        return SELF_GUARD_ERR_MAKE_DIR;
    }
    std::string moduleUrl;
    const SELF_GUARD_ERROR urlResult = ModuleUrl(*this, moduleUrl, errorText);
    if (urlResult != SELF_GUARD_ERR_SUCCESS) {
        return urlResult;
    }
    if (!DownloadImage(moduleUrl, driverPath)) {
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    if (!HasDigest(driverPath, serverDigest)) {
        SG_LOG(SG_LOG_ERROR, "downloaded driver bin does not match its md5, removed");
        zyn::CFileUtil::RemoveFile(driverPath);
        return SELF_GUARD_ERR_DOWNLOAD_FAIL;
    }
    if (!WriteSelfGuardDriverOwnerPath()) {
        // The write's error number, before the removal can replace it.
        const int writeError = zyn::CToolUtil::GetLastErrorCode();
        zyn::CFileUtil::RemoveFile(driverPath);
        errorText = kWriteOwnerText + std::to_string(writeError);
        return SELF_GUARD_ERR_WRITE_OWNER;
    }
    return SELF_GUARD_ERR_SUCCESS;
}

bool CheckDiskSize(unsigned long minFreeMiB)
{
    uint64_t freeBytes = 0;
    if (!zyn::CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr, std::string())) {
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
