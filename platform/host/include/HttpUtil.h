#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ZynExport.h"

namespace zyn {

// HttpGet keeps at most this much of a body in memory (a digest is 32 characters); a larger
// body fails the request.
constexpr std::size_t kHttpGetMaxBodyBytes = 4096;

// One HTTP exchange. Time-outs are in milliseconds; TLS certificates are always verified.
struct HttpUtilInfo {
    int nConnectTimeout = 10000;
    int nTimeout = 30000;        // whole transfer
    int nLowSpeedLimit = -1;     // bytes per second; -1: no limit
    int nLowSpeedTime = -1;      // seconds below nLowSpeedLimit before giving up
    long long nMaxFileSize = 0;  // 0: no limit
    std::string strUrl;
    std::string strProxy;
    std::string strUserAgent;
    std::string strPostData;
    std::string strLocalFile;  // HttpDownload writes the body here
    std::vector<std::string> vecHeaders;
    std::string strResponse;  // HttpGet stores the body here
    int nHttpCode = -1;       // filled by the call
    int nCurlCode = -1;       // filled by the call
    int nOsError = -1;        // errno of a failed local write
};

}  // namespace zyn

struct HttpRequestInfo {
    zyn::HttpUtilInfo httpInfo;
    bool bFollowRedirect = true;   // the digest fetch clears it: a digest is never redirected
    bool bFailOnHttpError = true;  // a status of 400 or above is a failure
    bool bUsePost = false;
    bool bKeepAlive = true;
    bool bAcceptGzip = false;
    bool bRemovePartialFile = true;  // a failed download leaves no file behind
    bool bAppend = false;
    int nRetryCount = 0;
    std::string strRequestId;
    int nPriority = -1;
    long long nStartOffset = 0;
    unsigned char cReserved1 = 0;
    unsigned char cReserved2 = 0;
    unsigned char cReserved3 = 0;
    // Filled by the call: why it failed, for a person, in the transport's words with the peer
    // and the bound concerned ("connection refused by 127.0.0.1 port 443", "certificate not
    // trusted: ...", "HTTP status 404", "no answer within 10000 ms", "answer larger than the
    // bound of 4096 bytes"); empty after a success.
    std::string strFailure;
};

// A status from 300 to 399 that was not followed to its target fails the request.
class ZYN_EXPORT IHttpUtil {
public:
    virtual bool HttpGet(HttpRequestInfo& request) = 0;
    virtual bool HttpDownload(HttpRequestInfo& request) = 0;

protected:
    ~IHttpUtil() = default;
};

IHttpUtil* GetHttpInstance();

// Host setting: the certificate authorities (one PEM bundle file) that TLS peers are verified
// against instead of the system's store; empty restores the system's store. Verification itself
// can never be switched off.
ZYN_EXPORT void SetHttpTrustedCaFile(const std::string& path);
