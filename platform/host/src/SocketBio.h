#pragma once

// An OpenSSL BIO over a non-blocking socket that writes with MSG_NOSIGNAL: OpenSSL's own socket
// BIO writes with write(), which raises SIGPIPE in a host that has not ignored it once the peer
// is gone.

#include <openssl/bio.h>

namespace zyn {
namespace detail {

// A BIO on `fd`, which it neither owns nor closes; null when OpenSSL cannot make one.
BIO* NewSocketBio(int fd);

}  // namespace detail
}  // namespace zyn
