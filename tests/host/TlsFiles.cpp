/*
 * Issues a server and a client certificate from a fresh authority, writes them with their keys as
 * PEM files, and hands out the paths as credentials. The constructor does the writing, so the
 * paths refer to files already made.
 */
#include "host/TlsFiles.h"

#include "common/Fixture.h"

namespace hosttest {

namespace {

constexpr char kAuthority[] = "-ca.pem";
constexpr char kConsoleCert[] = "-console.pem";
constexpr char kConsoleKey[] = "-console.key";
constexpr char kClientCert[] = "-client.pem";
constexpr char kClientKey[] = "-client.key";

}  // namespace

// The authority lives just for this call. Its certificate is written but its key is not, so
// nothing more can be issued from the files.
CTlsFiles::CTlsFiles(const std::string& dir, const std::string& tag) : m_strDir(dir), m_strTag(tag)
{
    const console::CCertificateAuthority authority("Ostrum test authority " + tag);
    const console::CertifiedKey server = authority.IssueLoopbackServer();
    const console::CertifiedKey client = authority.IssueClient("agent of " + tag);
    sgtest::WriteFile(Path(kAuthority), authority.CertificatePem());
    sgtest::WriteFile(Path(kConsoleCert), console::CertificatePem(server.cert.get()));
    sgtest::WriteFile(Path(kConsoleKey), console::PrivateKeyPem(server.key.get()));
    sgtest::WriteFile(Path(kClientCert), console::CertificatePem(client.cert.get()));
    sgtest::WriteFile(Path(kClientKey), console::PrivateKeyPem(client.key.get()));
}

// The suffixes bring their own dash: directory "d" and tag "a" give "d/a-ca.pem".
std::string CTlsFiles::Path(const std::string& name) const
{
    return m_strDir + "/" + m_strTag + name;
}

zyn::ConsoleCredentials CTlsFiles::Console() const
{
    return {Path(kAuthority), Path(kConsoleCert), Path(kConsoleKey), {}};
}

zyn::ConsoleCredentials CTlsFiles::Client() const
{
    return {Path(kAuthority), Path(kClientCert), Path(kClientKey), {}};
}

}  // namespace hosttest
