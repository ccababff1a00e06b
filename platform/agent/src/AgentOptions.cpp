#include "AgentOptions.h"

#include "ToolUtil.h"

namespace agent {

namespace {

constexpr char kClientSubDir[] = "/client";
constexpr char kGlobalCfgSubDir[] = "/conf";
constexpr char kStopDriverOption[] = "--stopdriver";
constexpr char kHelpOption[] = "--help";

// An option that takes a value, and where the value goes.
struct ValueOption {
    const char* name;
    std::string AgentOptions::*member;
};

constexpr ValueOption kValueOptions[] = {
    {"--root", &AgentOptions::root},
    {"--console", &AgentOptions::console},
    {"--log", &AgentOptions::logFile},
    {"--ca-file", &AgentOptions::caFile},
};

const ValueOption* FindValueOption(const std::string& name)
{
    for (const ValueOption& option : kValueOptions) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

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
            options.*(option->member) = args[++index];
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
        options.root = zyn::CToolUtil::GetFileDirPath(zyn::CToolUtil::GetFileDirPath(executable));
    }
    if (options.root.empty()) {
        error = "no agent root: give --root";
        return false;
    }
    return true;
}

std::string AgentUsage()
{
    return "usage: Braxell [--root DIR] [--console ADDR] [--log FILE] [--ca-file PEM]\n"
           "       Braxell --stopdriver\n"
           "DIR is the agent's root (default: the directory above the executable's); its\n"
           "client/ and conf/ are the client and global configuration directories. ADDR is\n"
           "tcp:127.0.0.1:PORT or unix:PATH of an ostrum-console. PEM holds the authorities the\n"
           "driver download server is verified against. --stopdriver unloads the protection\n"
           "driver and exits 0 once it is gone (the uninstall program).\n";
}

std::string ClientDir(const std::string& root)
{
    return root + kClientSubDir;
}

std::string GlobalCfgDir(const std::string& root)
{
    return root + kGlobalCfgSubDir;
}

}  // namespace agent
