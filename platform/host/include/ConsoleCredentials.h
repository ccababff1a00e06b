#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zyn {

// What one end of the console wire proves and which peers it accepts. A Unix-socket peer is
// known by the uid its kernel credentials name; a TCP peer only through TLS with certificates
// on both sides, so a TCP link needs all three files.
struct ConsoleCredentials {
    std::string caFile;    // the authorities (PEM) a TLS peer's certificate must come from
    std::string certFile;  // this end's certificate (PEM), shown to a TLS peer
    std::string keyFile;   // its private key (PEM)
    // Uids a Unix-socket peer may run as besides root and this process's own.
    std::vector<uid_t> trustedUids;
};

}  // namespace zyn
