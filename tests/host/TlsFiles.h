#pragma once

#include <string>

#include "CertificateAuthority.h"
#include "ConsoleCredentials.h"

namespace hosttest {

// An authority made for the test and, as PEM files in a directory, what each end of a TLS
// console link needs from it: the authority's certificate, a console's server certificate and
// a client's certificate, each with its key.
class CTlsFiles {
public:
    // `dir` must exist; the files are named after `tag`, so two authorities share a directory.
    CTlsFiles(const std::string& dir, const std::string& tag);

    // The authority, the console's certificate and key.
    zyn::ConsoleCredentials Console() const;
    // The authority, the client's certificate and key.
    zyn::ConsoleCredentials Client() const;

private:
    std::string Path(const std::string& name) const;

    std::string m_strDir;
    std::string m_strTag;
};

}  // namespace hosttest
