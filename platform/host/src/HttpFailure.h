#pragma once

#include <curl/curl.h>

#include <string>

namespace zyn {
namespace detail {

// What one finished transfer left behind, as far as it tells why the transfer failed.
struct TransferFacts {
    CURLcode code = CURLE_OK;
    long status = 0;         // the last HTTP status, 0 when none came
    long connectError = 0;   // errno of the last connect attempt
    int localFileError = 0;  // errno of a failed write of the body, 0 when none
    bool connected = false;  // a connection to the peer was made
    bool bodyTooLarge = false;
    long long bodyBound = 0;  // the bound the body met, in bytes
    long connectTimeoutMs = 0;
    long timeoutMs = 0;
    std::string peer;    // "ADDRESS port N", empty when no address was reached
    std::string detail;  // libcurl's own message for the failure, possibly empty
};

// The cause in a person's words: connection refused, certificate not trusted, HTTP status,
// time-out or size bound, with the peer or the bound it concerns.
std::string DescribeTransferFailure(const TransferFacts& facts);
// The cause when the local file of a download cannot be opened or written.
std::string DescribeLocalFileFailure(int error);

}  // namespace detail
}  // namespace zyn
