#include "HttpUtil.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "FdIo.h"
#include "HttpFailure.h"
#include "HttpRequestObserver.h"
#include "HttpTransfer.h"
#include "StopEvent.h"
#include "ToolUtil.h"
#include "UniqueFd.h"

namespace {

using zyn::detail::CUniqueFd;

constexpr long kMaxRedirects = 5;
constexpr char kAllowedProtocols[] = "http,https";
// A redirect never leaves TLS once a transfer started on it: a plain-text target could hand
// over anything unauthenticated. A plain-text start may move up to TLS.
constexpr char kTlsRedirectProtocols[] = "https";
constexpr char kTlsScheme[] = "https://";
// An empty proxy text tells libcurl to ignore the proxy variables of the environment.
constexpr char kNoProxy[] = "";
constexpr char kGzipEncoding[] = "gzip";
constexpr long kFirstRedirectStatus = 300;
constexpr long kHttpErrorStatus = 400;
constexpr unsigned int kRetryPauseMs = 1000;
constexpr mode_t kDownloadFileMode = 0644;
constexpr long kVerifyHostName = 2L;  // the certificate must name the host
constexpr char kNoTransferText[] = "the HTTP library could not prepare a transfer";
constexpr char kNoLibraryText[] = "the HTTP library did not start";
constexpr char kNoLocalFileText[] = "no local file to download into";

const zyn::HttpUtilInfo kDefaults;

struct TrustedCaSetting {
    std::mutex mutex;
    std::string path;
};

TrustedCaSetting& TrustedCa()
{
    static TrustedCaSetting s_setting;
    return s_setting;
}

// The path is copied into the handle: the setting may change while a transfer runs.
void SetTrustedCa(CURL* curl)
{
    TrustedCaSetting& setting = TrustedCa();
    std::lock_guard<std::mutex> lock(setting.mutex);
    if (!setting.path.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, setting.path.c_str());
    }
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_global_init is not thread-safe and must run before the first handle.
bool InitCurlOnce()
{
    static std::once_flag s_once;
    static bool s_bReady = false;
    std::call_once(s_once, [] { s_bReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return s_bReady;
}

// Where the body goes: the response text or a local file, within the record's size limit.
struct BodySink {
    zyn::HttpUtilInfo* info = nullptr;
    int fd = -1;
    off_t startSize = 0;  // what an appended-to file held before the download
    long long received = 0;
};

// The tighter of the record's limit and, for a body kept in memory, the memory bound; 0: none.
long long BodyBound(const BodySink& sink)
{
    const long long fileLimit = sink.info->nMaxFileSize;
    if (sink.fd >= 0) {
        return fileLimit;
    }
    const long long memoryLimit = static_cast<long long>(zyn::kHttpGetMaxBodyBytes);
    return fileLimit > 0 && fileLimit < memoryLimit ? fileLimit : memoryLimit;
}

bool BodyTooLarge(const BodySink& sink)
{
    const long long bound = BodyBound(sink);
    return bound > 0 && sink.received > bound;
}

// Edge: called by libcurl; nothing may escape into its C frames.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept
{
    BodySink* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    sink->received += static_cast<long long>(length);
    if (BodyTooLarge(*sink)) {
        return 0;
    }
    if (sink->fd < 0) {
        try {
            sink->info->strResponse.append(data, length);
        } catch (...) {
            return 0;
        }
        return length;
    }
    if (!zyn::detail::WriteFully(sink->fd, data, length)) {
        sink->info->nOsError = errno;
        return 0;
    }
    return length;
}

// Called by libcurl for every socket it needs: a program started during a long download must
// not inherit the connection.
curl_socket_t OpenCloseOnExecSocket(void* /*user*/, curlsocktype /*purpose*/,
                                    curl_sockaddr* address) noexcept
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl reads 0 as "wait for ever"; a transfer always has an end here.
long BoundedTimeout(int milliseconds, int fallback)
{
    return static_cast<long>(milliseconds > 0 ? milliseconds : fallback);
}

long OnOff(bool value)
{
    return value ? 1L : 0L;
}

bool StartsOnTls(const std::string& url)
{
    const std::size_t length = sizeof kTlsScheme - 1;
    return url.size() >= length && strncasecmp(url.c_str(), kTlsScheme, length) == 0;
}

void SetTransferOptions(CURL* curl, const HttpRequestInfo& request, curl_slist* headers)
{
    const zyn::HttpUtilInfo& info = request.httpInfo;
    curl_easy_setopt(curl, CURLOPT_URL, info.strUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     StartsOnTls(info.strUrl) ? kTlsRedirectProtocols : kAllowedProtocols);
    // Time-outs must not be delivered as SIGALRM into a multi-threaded agent.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, kVerifyHostName);
    SetTrustedCa(curl);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     BoundedTimeout(info.nConnectTimeout, kDefaults.nConnectTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, BoundedTimeout(info.nTimeout, kDefaults.nTimeout));
    if (info.nLowSpeedLimit > 0 && info.nLowSpeedTime > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(info.nLowSpeedLimit));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(info.nLowSpeedTime));
    }
    if (info.nMaxFileSize > 0) {
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(info.nMaxFileSize));
    }
    // Only a request that names a proxy uses one: whoever sets the agent's environment must
    // not steer its transfers.
    curl_easy_setopt(curl, CURLOPT_PROXY, info.strProxy.empty() ? kNoProxy : info.strProxy.c_str());
    if (!info.strUserAgent.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, info.strUserAgent.c_str());
    }
    if (headers != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (request.bUsePost) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, info.strPostData.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(info.strPostData.size()));
    }
    if (request.bAcceptGzip) {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, kGzipEncoding);
    }
    if (request.nStartOffset > 0) {
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE,
                         static_cast<curl_off_t>(request.nStartOffset));
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, OnOff(request.bFollowRedirect));
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // With this set, an error status ends the transfer before any of its body is written.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, OnOff(request.bFailOnHttpError));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, OnOff(request.bKeepAlive));
}

HeaderList BuildHeaders(const std::vector<std::string>& lines)
{
    HeaderList list(nullptr, &curl_slist_free_all);
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            return HeaderList(nullptr, &curl_slist_free_all);
        }
        list.release();
        list.reset(grown);
    }
    return list;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The host and port the URL names, for a transfer that reached no address.
std::string UrlPeer(const char* url)
{
    UrlHandle parts(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    std::string peer;
    if (parts && url != nullptr && curl_url_set(parts.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        peer = std::string(host) + " port " + port;
    }
    curl_free(host);
    curl_free(port);
    return peer;
}

// "ADDRESS port N" of the peer the transfer last reached, else the one its URL names.
std::string PeerOf(CURL* curl)
{
    char* address = nullptr;
    long port = 0;
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
    if (address != nullptr && *address != '\0') {
        return std::string(address) + " port " + std::to_string(port);
    }
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return UrlPeer(url);
}

std::string FailureOf(CURL* curl, CURLcode code, long status, const HttpRequestInfo& request,
                      const BodySink& sink, const char* detail)
{
    const zyn::HttpUtilInfo& info = request.httpInfo;
    zyn::detail::TransferFacts facts;
    facts.code = code;
    facts.status = status;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &facts.connectError);
    curl_off_t connectTime = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    facts.connected = connectTime > 0;
    facts.localFileError = info.nOsError > 0 ? info.nOsError : 0;
    facts.bodyTooLarge = BodyTooLarge(sink);
    facts.bodyBound = code == CURLE_FILESIZE_EXCEEDED ? info.nMaxFileSize : BodyBound(sink);
    facts.connectTimeoutMs = BoundedTimeout(info.nConnectTimeout, kDefaults.nConnectTimeout);
    facts.timeoutMs = BoundedTimeout(info.nTimeout, kDefaults.nTimeout);
    facts.peer = PeerOf(curl);
    facts.detail = detail;
    return zyn::detail::DescribeTransferFailure(facts);
}

// One attempt; fills the status and curl codes of the record, and the cause of a failure.
bool PerformOnce(HttpRequestInfo& request, BodySink& sink)
{
    zyn::HttpUtilInfo& info = request.httpInfo;
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    HeaderList headers = BuildHeaders(info.vecHeaders);
    if (!curl || (!info.vecHeaders.empty() && !headers)) {
        info.nCurlCode = CURLE_FAILED_INIT;
        request.strFailure = kNoTransferText;
        return false;
    }
    char detail[CURL_ERROR_SIZE] = {};
    SetTransferOptions(curl.get(), request, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = zyn::detail::PerformTransfer(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    info.nCurlCode = static_cast<int>(code);
    info.nHttpCode = static_cast<int>(status);
    // A redirect still standing was not followed: its body is not what was asked for.
    const bool redirected = status >= kFirstRedirectStatus && status < kHttpErrorStatus;
    const bool ok =
        code == CURLE_OK && !redirected && (!request.bFailOnHttpError || status < kHttpErrorStatus);
    request.strFailure =
        ok ? std::string() : FailureOf(curl.get(), code, status, request, sink, detail);
    return ok;
}

// Starts every attempt from an empty body: the file cut back to what it held before, or a
// cleared response text.
bool ResetBody(HttpRequestInfo& request, BodySink& sink)
{
    sink.received = 0;
    request.httpInfo.strResponse.clear();
    if (sink.fd >= 0 && ftruncate(sink.fd, sink.startSize) != 0) {
        request.httpInfo.nOsError = errno;
        request.strFailure = zyn::detail::DescribeLocalFileFailure(errno);
        return false;
    }
    return true;
}

bool PerformWithRetries(HttpRequestInfo& request, BodySink& sink)
{
    const int attempts = 1 + (request.nRetryCount > 0 ? request.nRetryCount : 0);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            // A stopped thread neither pauses for nor makes another attempt.
            if (zyn::IsThreadStopRequested()) {
                return false;
            }
            zyn::CToolUtil::msleep(kRetryPauseMs);
        }
        if (!ResetBody(request, sink)) {
            return false;
        }
        if (PerformOnce(request, sink)) {
            return true;
        }
    }
    return false;
}

void ResetResult(HttpRequestInfo& request)
{
    request.httpInfo.nHttpCode = -1;
    request.httpInfo.nCurlCode = -1;
    request.httpInfo.nOsError = -1;
    request.strFailure.clear();
}

// O_APPEND keeps every write at the end, also after a retry cut the file back; a link at the
// file's name is never written through.
int OpenDownloadFile(const HttpRequestInfo& request)
{
    const int mode = request.bAppend ? O_APPEND : O_TRUNC;
    return open(request.httpInfo.strLocalFile.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, kDownloadFileMode);
}

// A failed download takes back what it wrote; a file it created or replaced goes entirely.
void RemovePartialDownload(const HttpRequestInfo& request, const BodySink& sink)
{
    const char* path = request.httpInfo.strLocalFile.c_str();
    if (sink.startSize > 0 ? truncate(path, sink.startSize) != 0 : unlink(path) != 0) {
        // Nothing more to take back: the file is gone or out of reach.
    }
}

class CHttpUtil final : public IHttpUtil {
public:
    bool HttpGet(HttpRequestInfo& request) override
    {
        zyn::detail::NoteHttpRequest(request, false);
        ResetResult(request);
        if (!InitCurlOnce()) {
            request.strFailure = kNoLibraryText;
            return false;
        }
        BodySink sink;
        sink.info = &request.httpInfo;
        return PerformWithRetries(request, sink);
    }

    bool HttpDownload(HttpRequestInfo& request) override
    {
        zyn::detail::NoteHttpRequest(request, true);
        zyn::HttpUtilInfo& info = request.httpInfo;
        ResetResult(request);
        if (!InitCurlOnce() || info.strLocalFile.empty()) {
            request.strFailure = info.strLocalFile.empty() ? kNoLocalFileText : kNoLibraryText;
            return false;
        }
        CUniqueFd file(OpenDownloadFile(request));
        if (!file.Valid()) {
            info.nOsError = errno;
            info.nCurlCode = CURLE_WRITE_ERROR;
            request.strFailure = zyn::detail::DescribeLocalFileFailure(info.nOsError);
            return false;
        }
        BodySink sink;
        sink.info = &info;
        sink.fd = file.Get();
        const off_t end = lseek(file.Get(), 0, SEEK_END);
        sink.startSize = end > 0 ? end : 0;
        bool ok = PerformWithRetries(request, sink);
        if (!file.Close() && ok) {
            info.nOsError = errno;
            request.strFailure = zyn::detail::DescribeLocalFileFailure(info.nOsError);
            ok = false;
        }
        if (!ok && request.bRemovePartialFile) {
            RemovePartialDownload(request, sink);
        }
        return ok;
    }
};

}  // namespace

void SetHttpTrustedCaFile(const std::string& path)
{
    TrustedCaSetting& setting = TrustedCa();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.path = path;
}

IHttpUtil* GetHttpInstance()
{
    static CHttpUtil s_http;
    return &s_http;
}
