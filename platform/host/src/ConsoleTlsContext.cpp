#include "ConsoleTlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "FileUtil.h"

namespace zyn {
namespace detail {

namespace {

constexpr std::size_t kMaxPemBytes = 1 << 20;
constexpr std::size_t kErrorTextBytes = 256;

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key with a passphrase is refused instead of asking a terminal for it.
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

// The file's PEM text as a memory BIO; read through the host's file service, so the descriptor
// is close-on-exec and a FIFO put in its place does not block.
BioPtr ReadPem(const std::string& path, const std::string& what, std::string& pem,
               std::string& error)
{
    if (!CFileUtil::ReadFullFile(path, pem, kMaxPemBytes)) {
        error = "cannot read the " + what + " " + path;
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio == nullptr) {
        error = "no buffer for the " + what + ": " + TakeTlsError();
    }
    return bio;
}

X509Ptr NextCertificate(BIO* bio)
{
    return X509Ptr(PEM_read_bio_X509(bio, nullptr, &NoPassphrase, nullptr));
}

// Hands each certificate of the PEM text, in order, to `take` until it refuses one; `taken`
// counts those it took.
template <typename Take>
bool TakeCertificates(BIO* bio, int& taken, const Take& take)
{
    for (X509Ptr cert = NextCertificate(bio); cert != nullptr; cert = NextCertificate(bio)) {
        if (!take(cert.get(), taken)) {
            return false;
        }
        ++taken;
    }
    // Running out of PEM text leaves an error on the queue; it is the normal end.
    ERR_clear_error();
    return true;
}

bool LoadAuthorities(SSL_CTX* context, const std::string& path, std::string& error)
{
    std::string pem;
    const BioPtr bio = ReadPem(path, "authorities file", pem, error);
    if (bio == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int taken = 0;
    if (!TakeCertificates(bio.get(), taken, [store](X509* cert, int) {
            return X509_STORE_add_cert(store, cert) == 1;
        })) {
        error = "cannot trust a certificate of " + path + ": " + TakeTlsError();
        return false;
    }
    if (taken == 0) {
        error = "no certificate in the authorities file " + path;
        return false;
    }
    return true;
}

bool LoadCertificate(SSL_CTX* context, const std::string& path, std::string& error)
{
    std::string pem;
    const BioPtr bio = ReadPem(path, "certificate", pem, error);
    if (bio == nullptr) {
        return false;
    }
    // The first certificate is this end's own; any after it are its chain up to the authority.
    int taken = 0;
    if (!TakeCertificates(bio.get(), taken, [context](X509* cert, int index) {
            return (index == 0 ? SSL_CTX_use_certificate(context, cert)
                               : SSL_CTX_add1_chain_cert(context, cert)) == 1;
        })) {
        error = "no usable certificate in " + path + ": " + TakeTlsError();
        return false;
    }
    if (taken == 0) {
        error = "no certificate in " + path;
        return false;
    }
    return true;
}

bool LoadKey(SSL_CTX* context, const std::string& path, std::string& error)
{
    std::string pem;
    const BioPtr bio = ReadPem(path, "private key", pem, error);
    if (bio == nullptr) {
        return false;
    }
    const PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
    OPENSSL_cleanse(pem.data(), pem.size());
    // Loaded after the certificate, the key is also checked against it.
    if (key == nullptr || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        error = "no usable private key in " + path + ": " + TakeTlsError();
        return false;
    }
    return true;
}

void Harden(SSL_CTX* context, ConsoleSide side)
{
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Writers continue a partial write from where it stopped, not with the same buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int verify = side == ConsoleSide::ACCEPTING
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(context, verify, nullptr);
}

}  // namespace

std::string TakeTlsError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
        return reason;
    }
    char text[kErrorTextBytes];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

SSL_CTX* NewConsoleTlsContext(ConsoleSide side, const ConsoleCredentials& credentials,
                              std::string& error)
{
    if (credentials.caFile.empty() || credentials.certFile.empty() || credentials.keyFile.empty()) {
        error = "plain TCP is refused: TLS needs the authorities, a certificate and its key";
        return nullptr;
    }
    ContextPtr context(
        SSL_CTX_new(side == ConsoleSide::CONNECTING ? TLS_client_method() : TLS_server_method()));
    if (context == nullptr) {
        error = "no TLS context: " + TakeTlsError();
        return nullptr;
    }
    Harden(context.get(), side);
    if (!LoadAuthorities(context.get(), credentials.caFile, error) ||
        !LoadCertificate(context.get(), credentials.certFile, error) ||
        !LoadKey(context.get(), credentials.keyFile, error)) {
        return nullptr;
    }
    return context.release();
}

}  // namespace detail
}  // namespace zyn
