#include "TrustedAuthority.h"

#include <string>

#include "HttpUtil.h"
#include "common/Fixture.h"

namespace sgtest {

namespace {

constexpr char kAuthorityName[] = "Ostrum test download authority";
constexpr char kAuthorityFile[] = "ca.pem";

struct TrustedFile {
    TestCertificateAuthority authority{kAuthorityName};
    TempDir dir;
    std::string path = dir / kAuthorityFile;

    // The host trusts this authority alone, as an agent configured for a private download
    // server would; verification stays on, so a server of any other authority is refused.
    TrustedFile()
    {
        WriteFile(path, authority.CertificatePem());
        SetHttpTrustedCaFile(path);
    }
};

const TrustedFile& Trusted()
{
    static const TrustedFile s_trusted;
    return s_trusted;
}

}  // namespace

const TestCertificateAuthority& TrustedAuthority()
{
    return Trusted().authority;
}

}  // namespace sgtest
