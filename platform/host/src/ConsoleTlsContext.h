#pragma once

#include <openssl/ssl.h>

#include <string>

#include "ConsoleCredentials.h"
#include "ConsoleTrust.h"

namespace zyn {
namespace detail {

// A TLS context for one end of the console wire: TLS 1.2 at least, no renegotiation and no
// resumption, this end's certificate and key, and the peer's certificate verified against the
// authorities (an accepting end requires one). Null, with the reason, when a file is missing
// or unusable.
SSL_CTX* NewConsoleTlsContext(ConsoleSide side, const ConsoleCredentials& credentials,
                              std::string& error);

// The reason OpenSSL gave for the last failure on this thread, and the thread's error queue
// emptied.
std::string TakeTlsError();

}  // namespace detail
}  // namespace zyn
