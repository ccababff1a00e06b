#include "TrustedAuthority.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <string>

#include "common/Fixture.h"

namespace sgtest {

namespace {

constexpr char kAuthorityName[] = "Ostrum test download authority";
constexpr char kAuthorityFile[] = "ca.pem";

struct TrustedFile {
    TestCertificateAuthority authority{kAuthorityName};
    TempDir dir;
    std::string path = dir / kAuthorityFile;

    TrustedFile() { WriteFile(path, authority.CertificatePem()); }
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

// The host library's calls of curl_easy_init bind to this definition of the executable, which
// hands on to libcurl's own.
extern "C" CURL* curl_easy_init(void)
{
    using InitFunction = CURL* (*)();
    static const InitFunction s_real =
        reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "curl_easy_init"));
    CURL* handle = s_real != nullptr ? s_real() : nullptr;
    if (handle != nullptr) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, sgtest::Trusted().path.c_str());
    }
    return handle;
}
