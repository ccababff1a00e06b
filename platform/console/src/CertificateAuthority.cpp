/*
 * Makes a certificate authority in memory and issues server and client certificates from it
 * through OpenSSL. Each certificate takes the same path: a fresh key, a certificate filled with
 * name, serial and validity, then Sign, which adds issuer and extensions and signs last. The
 * authority takes that path as its own issuer. A step that Require finds failed ends in an
 * exception, and the smart pointers then free what was made so far.
 */
#include "CertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace console {

namespace {

constexpr char kKeyType[] = "EC";
constexpr char kCurve[] = "P-256";
// Validity starts an hour in the past, so a peer whose clock runs a little behind still accepts a
// new certificate.
constexpr long kValidFromSeconds = -3600;
// Counted from now, not from the start of validity: 24 hours ahead plus the hour behind make 25 in
// all.
constexpr long kValidForSeconds = 86400;
// X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
constexpr long kX509Version3 = 2;
constexpr char kServerName[] = "127.0.0.1";
// An agent checks that the console's certificate names the loopback address it connected to.
constexpr char kLoopbackAddresses[] = "IP:127.0.0.1,IP:::1";

struct Extension {
    int nid;
    const char* value;
};

// The key identifier made here is what "keyid:always" copies into the issued certificates; without
// it, making that extension would fail.
const Extension kAuthorityExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

const Extension kServerExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, kLoopbackAddresses},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

const Extension kClientExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "clientAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// `what` finishes the sentence "OpenSSL could not ...", so callers pass a phrase such as "make a
// key".
void Require(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL could not ") + what);
    }
}

PkeyPtr NewKey()
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, kKeyType, kCurve));
    Require(key != nullptr, "make a key");
    return key;
}

// Every certificate gets a serial of its own, so a client never confuses two of them.
long NextSerial()
{
    // Shared by all authorities of the process and atomic, so concurrent callers get different
    // numbers. The first authority takes 1, and the next certificate made takes 2.
    static std::atomic<long> s_serial{1};
    return s_serial++;
}

// The result has no issuer, extensions or signature yet; it is usable only after Sign.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& commonName)
{
    X509Ptr cert(X509_new());
    Require(cert != nullptr, "allocate a certificate");
    // The name still belongs to the certificate: entries added to it change the subject in place,
    // and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    Require(X509_set_version(cert.get(), kX509Version3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), NextSerial()) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFromSeconds) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds) != nullptr &&
                X509_set_pubkey(cert.get(), key) == 1 &&
                X509_NAME_add_entry_by_txt(
                    name, "CN", MBSTRING_ASC,
                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
            "fill a certificate");
    return cert;
}

// Issuer and extensions have to be in place before the signature, which covers them.
template <std::size_t N>
void Sign(X509* cert, X509* issuer, EVP_PKEY* issuerKey, const Extension (&extensions)[N])
{
    Require(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "set the issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context is where "hash" finds the subject's public key and "keyid:always" the issuer's
    // key identifier.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    for (const Extension& extension : extensions) {
        X509_EXTENSION* made =
            X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
        Require(made != nullptr, "make an extension");
        // The certificate takes a copy, so the extension is freed here, before the check below can
        // throw and leak it.
        const int added = X509_add_ext(cert, made, -1);
        X509_EXTENSION_free(made);
        Require(added == 1, "add an extension");
    }
    // Success is the signature's length, hence the test for more than 0 and not for 1.
    Require(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign a certificate");
}

template <typename Writer>
std::string WritePem(const Writer& write, const char* what)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    Require(bio != nullptr && write(bio.get()) == 1, what);
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied by length before it is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

CCertificateAuthority::CCertificateAuthority(const std::string& name)
{
    m_ca.key = NewKey();
    m_ca.cert = NewCertificate(m_ca.key.get(), name);
    // Subject and issuer are the same certificate, which makes the authority self-signed.
    Sign(m_ca.cert.get(), m_ca.cert.get(), m_ca.key.get(), kAuthorityExtensions);
}

CertifiedKey CCertificateAuthority::IssueLoopbackServer() const
{
    CertifiedKey server;
    server.key = NewKey();
    server.cert = NewCertificate(server.key.get(), kServerName);
    Sign(server.cert.get(), m_ca.cert.get(), m_ca.key.get(), kServerExtensions);
    return server;
}

CertifiedKey CCertificateAuthority::IssueClient(const std::string& name) const
{
    CertifiedKey client;
    client.key = NewKey();
    client.cert = NewCertificate(client.key.get(), name);
    Sign(client.cert.get(), m_ca.cert.get(), m_ca.key.get(), kClientExtensions);
    return client;
}

std::string CCertificateAuthority::CertificatePem() const
{
    return console::CertificatePem(m_ca.cert.get());
}

std::string CertificatePem(X509* cert)
{
    return WritePem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); },
                    "write a certificate");
}

std::string PrivateKeyPem(EVP_PKEY* key)
{
    // No cipher and no passphrase are given, so the text holds the key unencrypted and whoever
    // stores it has to restrict access.
    return WritePem(
        [key](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        },
        "write a private key");
}

}  // namespace console
