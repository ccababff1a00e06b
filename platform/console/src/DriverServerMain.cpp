// ostrum-driver-server: the driver download server for local runs.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CertificateAuthority.h"
#include "DriverServer.h"
#include "ToolMain.h"

namespace {

constexpr char kAuthorityName[] = "Ostrum local download authority";
constexpr unsigned long kMaxPort = 65535;

struct Options {
    std::string root;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string addressFile;
    // Zero makes Start bind a free port; HostPort then gives the real one.
    uint16_t port = 0;
};

void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: ostrum-driver-server --root DIR (--ca-file PATH | --cert PEM --key PEM) "
                 "[--port N] [--address-file PATH]\n"
                 "       ostrum-driver-server --help\n"
                 "Serves DIR below %s over HTTPS on 127.0.0.1, either with a certificate "
                 "authority made\nfor the run and written to the CA file for clients to trust, "
                 "or with a server certificate\nand key the run's authority made (ostrum-certs). "
                 "The address file receives\n127.0.0.1:PORT once serving.\n",
                 console::CDriverServer::kDownloadBase);
}

// Takes the arguments as name and value pairs. An option given twice keeps its last value, and an
// unknown name or a bad port fails the whole parse, upon which RunTool prints the usage and
// returns 2.
bool ParseOptions(const std::vector<std::string>& args, Options& options)
{
    for (std::size_t index = 0; index + 1 < args.size(); index += 2) {
        const std::string& name = args[index];
        const std::string& value = args[index + 1];
        if (name == "--root") {
            options.root = value;
        } else if (name == "--ca-file") {
            options.caFile = value;
        } else if (name == "--cert") {
            options.certFile = value;
        } else if (name == "--key") {
            options.keyFile = value;
        } else if (name == "--address-file") {
            // The digit search also passes an empty value, hence the separate check before stoul,
            // which would throw on it. Five digits at most keep stoul in range: "65535" passes,
            // "65536" fails on kMaxPort and "100000" on its length.
            options.addressFile = value;
        } else if (name == "--port" && value.find_first_not_of("0123456789") == std::string::npos &&
                   !value.empty() && value.size() <= 5 && std::stoul(value) <= kMaxPort) {
            options.port = static_cast<uint16_t>(std::stoul(value));
        } else {
            return false;
        }
    }
    // Exactly one source of the certificate may be named: a CA file alone, or a certificate
    // together with its key. An option with an empty value counts as not given.
    const bool ownAuthority =
        !options.caFile.empty() && options.certFile.empty() && options.keyFile.empty();
    const bool givenCertificate =
        options.caFile.empty() && !options.certFile.empty() && !options.keyFile.empty();
    // The loop leaves an unpaired last argument unread, so the odd count is refused here.
    return args.size() % 2 == 0 && !options.root.empty() && (ownAuthority || givenCertificate);
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool WriteWhole(const std::string& path, const std::string& content)
{
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << content;
        // Buffered bytes go out before the check, so a full disk shows up here and the target
        // keeps its old content.
        out.flush();
        if (!out.good()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

void LogRequest(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The CA file is written before the server starts and the address file after it, so a client that
// waits for a fresh address file finds both the authority and a listening port.
int Serve(const Options& options)
{
    // The server's threads inherit this mask; the main thread takes the stop signals itself.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::unique_ptr<console::CDriverServer> server;
    // ParseOptions let just one source through, so no CA file means that both certificate and key
    // are set.
    if (options.caFile.empty()) {
        server = std::make_unique<console::CDriverServer>(options.root, options.certFile,
                                                          options.keyFile, &LogRequest);
    } else {
        // Needed only while the server is constructed, which has it issue the loopback
        // certificate.
        const console::CCertificateAuthority authority(kAuthorityName);
        if (!WriteWhole(options.caFile, authority.CertificatePem())) {
            std::fprintf(stderr, "ostrum-driver-server: cannot write %s\n", options.caFile.c_str());
            return 1;
        }
        server = std::make_unique<console::CDriverServer>(options.root, authority, &LogRequest);
    }
    std::string error;
    if (!server->Start(options.port, error)) {
        std::fprintf(stderr, "ostrum-driver-server: %s\n", error.c_str());
        return 1;
    }
    if (!options.addressFile.empty() && !WriteWhole(options.addressFile, server->HostPort())) {
        std::fprintf(stderr, "ostrum-driver-server: cannot write %s\n",
                     options.addressFile.c_str());
        return 1;
    }
    LogRequest(
        "serving " + options.root + " on https://" + server->HostPort() +
        console::CDriverServer::kDownloadBase + ", certificate " +
        (options.caFile.empty() ? options.certFile : "of the authority in " + options.caFile));
    int signal = 0;
    // A stop signal that came during start-up is still pending, because it was blocked first, and
    // is taken here at once.
    sigwait(&stop, &signal);
    LogRequest("stopping on signal " + std::to_string(signal));
    // Leaving the scope destroys the server, which stops the accept loop and joins its thread.
    return 0;
}

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    // A log reader that closes standard output then causes a failed write instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return console::RunTool<Options>("ostrum-driver-server", argc, argv, PrintUsage, ParseOptions,
                                     Serve);
}
