/*
 * Turns the command line into AgentOptions and checks it before anything is started.
 * ParseAgentOptions takes string options from a table and handles the uid and the flags itself,
 * then fills in a default root and tests the console address. CheckAgentFiles separately tries the
 * files the options name. Both stop at the first problem and describe it in the error text.
 * ClientDir and GlobalCfgDir derive the two configuration directories from the root.
 */
#include "AgentOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ConsoleSocket.h"
#include "ToolUtil.h"

namespace agent {

namespace {

constexpr char kClientSubDir[] = "/client";
constexpr char kGlobalCfgSubDir[] = "/conf";
constexpr char kStopDriverOption[] = "--stopdriver";
constexpr char kHelpOption[] = "--help";
constexpr char kConsoleUidOption[] = "--console-uid";
// The largest 32-bit value, 4294967295, has ten digits. The cap also keeps std::stoull in ParseUid
// from overflowing and throwing.
constexpr std::size_t kMaxUidDigits = 10;
// Starts with a space because it is appended directly to the refused address.
constexpr char kConsoleForms[] =
    " is not a console address the agent can use: give unix:PATH (a socket in a directory of "
    "the console's user) or tcp:HOST:PORT, HOST being 127.0.0.1 (or another loopback address), "
    "[::1] or localhost";

// An option that takes a value, and where the value goes.
struct ValueOption {
    const char* name;
    // A pointer to member lets one branch of the parser fill whichever string field the option
    // names.
    std::string AgentOptions::*member;
};

constexpr ValueOption kValueOptions[] = {
    {"--root", &AgentOptions::root},     {"--console", &AgentOptions::console},
    {"--log", &AgentOptions::logFile},   {"--ca-file", &AgentOptions::caFile},
    {"--cert", &AgentOptions::certFile}, {"--key", &AgentOptions::keyFile},
};

const ValueOption* FindValueOption(const std::string& name)
{
    for (const ValueOption& option : kValueOptions) {
        // The whole argument must match: "--root=/x" finds no entry and is reported as an unknown
        // option.
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// A decimal uid that fits uid_t, not the (uid_t)-1 that stands for no uid.
bool ParseUid(const std::string& text, uid_t& uid)
{
    if (text.empty() || text.size() > kMaxUidDigits ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    // With a 32-bit uid_t, 4294967294 is still accepted and 4294967295 is refused.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
        return false;
    }
    uid = static_cast<uid_t>(value);
    return true;
}

// Why a file the agent needs cannot serve; empty when it can. Opened, not only looked at: what
// counts is that this process can read it (without waiting on a pipe in its place).
std::string UnreadableBecause(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat info {};
    // Looks at the opened descriptor, not the path, so the answer is about the very file that was
    // opened. A directory can be opened for reading too, hence the test for a regular file.
    const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return file ? std::string() : "not a file";
}

}  // namespace

// Fills options while reading, so after a false it may hold the values that came before the bad
// argument.
bool ParseAgentOptions(const std::vector<std::string>& args, const std::string& executable,
                       AgentOptions& options, std::string& error)
{
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        const ValueOption* option = FindValueOption(arg);
        if (option != nullptr) {
            if (index + 1 >= args.size() || args[index + 1].empty()) {
                error = arg + " needs a value";
                return false;
            }
            // The increment steps over the value, which would otherwise be read as an option next.
            // A repeated option overwrites the earlier value, whereas --console-uid adds to a
            // list.
            options.*(option->member) = args[++index];
        } else if (arg == kConsoleUidOption) {
            uid_t uid = 0;
            // An empty uid needs no test of its own, since ParseUid refuses it.
            if (index + 1 >= args.size() || !ParseUid(args[index + 1], uid)) {
                error = arg + " needs a uid";
                return false;
            }
            options.consoleUids.push_back(uid);
            ++index;
        } else if (arg == kStopDriverOption) {
            options.stopDriver = true;
        } else if (arg == kHelpOption) {
            options.help = true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (options.root.empty()) {
        // The inner call drops the file name and the outer one the directory holding it:
        // "/opt/ostrum/bin/Braxell" gives "/opt/ostrum".
        options.root = zyn::CToolUtil::GetFileDirPath(zyn::CToolUtil::GetFileDirPath(executable));
    }
    if (options.root.empty()) {
        error = "no agent root: give --root";
        return false;
    }
    // Parsed only to validate; the result is dropped and options.console keeps the text that
    // CAgentHost later passes on.
    zyn::ConsoleAddress address;
    if (!options.console.empty() && !zyn::ParseConsoleAddress(options.console, address)) {
        error = "--console " + options.console + kConsoleForms;
        return false;
    }
    return true;
}

bool CheckAgentFiles(const AgentOptions& options, std::string& error)
{
    const std::pair<const char*, const std::string*> files[] = {
        {"--ca-file", &options.caFile},
        {"--cert", &options.certFile},
        {"--key", &options.keyFile},
    };
    for (const auto& [name, path] : files) {
        // An empty path means the option was not given, which is no error here.
        const std::string why = path->empty() ? std::string() : UnreadableBecause(*path);
        if (!why.empty()) {
            error = std::string(name) + " " + *path + " cannot be read: " + why;
            return false;
        }
    }
    return true;
}

std::string AgentUsage()
{
    // Written by hand, so a change to kValueOptions or to the flags needs a matching change here.
    return "usage: Braxell [--root DIR] [--console ADDR] [--log FILE] [--ca-file PEM]\n"
           "               [--cert PEM --key PEM] [--console-uid UID]...\n"
           "       Braxell --stopdriver\n"
           "DIR is the agent's root (default: the directory above the executable's); its\n"
           "client/ and conf/ are the client and global configuration directories. ADDR is\n"
           "unix:PATH or tcp:127.0.0.1:PORT of an ostrum-console. On a Unix socket the console\n"
           "must run as root, as the agent's user or as a UID given; over TCP it is reached\n"
           "through TLS only: it must show a certificate for the address from the authorities\n"
           "of --ca-file, and the agent shows the certificate and key of --cert and --key.\n"
           "--ca-file also holds the authorities the driver download server is verified\n"
           "against. --stopdriver unloads the protection driver and exits 0 once it is gone\n"
           "(the uninstall program).\n";
}

// The subdirectory brings its own slash: "/opt/ostrum" becomes "/opt/ostrum/client".
std::string ClientDir(const std::string& root)
{
    return root + kClientSubDir;
}

std::string GlobalCfgDir(const std::string& root)
{
    return root + kGlobalCfgSubDir;
}

}  // namespace agent
