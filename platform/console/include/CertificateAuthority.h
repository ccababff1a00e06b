#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace console {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate with its private key.
struct CertifiedKey {
    X509Ptr cert;
    PkeyPtr key;
};

// A throwaway certificate authority, made with OpenSSL when constructed (throws
// std::runtime_error when OpenSSL cannot). It lives for one run and is trusted only where the
// run says so.
class CCertificateAuthority {
public:
    explicit CCertificateAuthority(const std::string& name);

    // A server certificate for the loopback addresses 127.0.0.1 and ::1, signed by this
    // authority.
    CertifiedKey IssueLoopbackServer() const;
    // A client certificate with `name` as its common name, signed by this authority.
    CertifiedKey IssueClient(const std::string& name) const;
    // The authority's certificate as PEM text.
    std::string CertificatePem() const;

private:
    CertifiedKey m_ca;
};

// PEM texts (throw std::runtime_error when OpenSSL cannot write them).
std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key);

}  // namespace console
