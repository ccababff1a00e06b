// ostrum-certs: a certificate authority for one local run and the certificates it signs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CertificateAuthority.h"
#include "FdIo.h"
#include "ToolMain.h"
#include "UniqueFd.h"

namespace {

constexpr char kAuthorityName[] = "Ostrum local run authority";
// IsName refuses this name, because a request called "ca" would need the authority's own ca.pem.
constexpr char kAuthorityFile[] = "ca";
constexpr char kCertSuffix[] = ".pem";
constexpr char kKeySuffix[] = ".key";
// With neither dot nor slash allowed, a name stays one file directly inside the chosen directory.
constexpr char kNameCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kPublicMode = 0644;
constexpr mode_t kKeyMode = 0600;

// For a client the name is also the certificate's common name; for a server it only names the
// files.
struct Request {
    std::string name;
    bool server = false;
};

struct Options {
    std::string dir;
    std::vector<Request> requests;
};

void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: ostrum-certs --dir DIR [--server NAME]... [--client NAME]...\n"
                 "       ostrum-certs --help\n"
                 "Makes a certificate authority for one run and certificates signed by it in DIR\n"
                 "(made with mode 0700; none of the files may exist yet): ca.pem, the authority\n"
                 "every end trusts; for each --server NAME a server certificate for 127.0.0.1\n"
                 "and ::1, for each --client NAME a client certificate named NAME, written as\n"
                 "NAME.pem with its private key NAME.key (mode 0600). The authority's own key is\n"
                 "never written, so nothing else can be signed by it.\n");
}

bool IsName(const std::string& name)
{
    return !name.empty() && name != kAuthorityFile &&
           name.find_first_not_of(kNameCharacters) == std::string::npos;
}

// Reads the arguments as pairs of option and value. The loop never reaches a last option without a
// value; the odd count in the final check refuses it. When --dir is repeated, the last one holds.
bool ParseOptions(const std::vector<std::string>& args, Options& options)
{
    // Adding to the index keeps an empty list harmless, where size() - 1 would wrap around to a
    // huge number.
    for (std::size_t index = 0; index + 1 < args.size(); index += 2) {
        const std::string& option = args[index];
        const std::string& value = args[index + 1];
        if (option == "--dir") {
            options.dir = value;
        } else if ((option == "--server" || option == "--client") && IsName(value)) {
            options.requests.push_back({value, option == "--server"});
        } else {
            return false;
        }
    }
    return args.size() % 2 == 0 && !options.dir.empty();
}

// A new file only: nothing already there (a link or a file someone else placed) is written
// through, and the mode holds whatever the umask.
bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode)
{
    zyn::detail::CUniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        std::fprintf(stderr, "ostrum-certs: cannot make %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // Closing counts as part of writing, since some file systems report a failed write only then.
    // After a failure the file stays, and another run with the same path is refused because it
    // exists.
    const bool written = fchmod(fd.Get(), mode) == 0 &&
                         zyn::detail::WriteFully(fd.Get(), content.data(), content.size()) &&
                         fd.Close();
    if (!written) {
        std::fprintf(stderr, "ostrum-certs: cannot write %s\n", path.c_str());
    }
    return written;
}

// The key goes first, so a certificate file is not made unless its key was written. Directory
// "run" and name "a" give run/a.key, then run/a.pem.
bool WriteCertifiedKey(const std::string& dir, const std::string& name,
                       const console::CertifiedKey& issued)
{
    const std::string base = dir + "/" + name;
    return WriteNewFile(base + kKeySuffix, console::PrivateKeyPem(issued.key.get()), kKeyMode) &&
           WriteNewFile(base + kCertSuffix, console::CertificatePem(issued.cert.get()),
                        kPublicMode);
}

int Make(const Options& options)
{
    // A directory that already exists is accepted with the mode it has; 0700 applies only to a new
    // one. Parent directories are not made.
    if (mkdir(options.dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ostrum-certs: cannot make %s: %s\n", options.dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The authority's key lives only as long as this object, so every certificate it is to sign
    // has to be requested in the same run.
    const console::CCertificateAuthority authority(kAuthorityName);
    // Written before any request is served, so a ca.pem left by an earlier run stops this one
    // before it adds other files.
    if (!WriteNewFile(options.dir + "/" + kAuthorityFile + kCertSuffix, authority.CertificatePem(),
                      kPublicMode)) {
        return 1;
    }
    // A name requested twice, even once as server and once as client, fails the second time
    // because its key file exists by then. Files written up to that point remain.
    for (const Request& request : options.requests) {
        const console::CertifiedKey issued =
            request.server ? authority.IssueLoopbackServer() : authority.IssueClient(request.name);
        if (!WriteCertifiedKey(options.dir, request.name, issued)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    return console::RunTool<Options>("ostrum-certs", argc, argv, PrintUsage, ParseOptions, Make);
}
