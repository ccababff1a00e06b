// ostrum-console: the management server's side for local runs.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ConsoleClient.h"
#include "ConsoleCommands.h"
#include "ConsoleServer.h"

namespace {

constexpr char kDefaultListen[] = "tcp:127.0.0.1:7400";
constexpr int kUsageError = 2;
constexpr char kHelpOption[] = "--help";
constexpr char kServeMode[] = "serve";
constexpr char kSendMode[] = "send";

console::CConsoleServer* s_pServer = nullptr;

void Stop(int)
{
    if (s_pServer != nullptr) {
        s_pServer->RequestStop();
    }
}

void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: ostrum-console serve [--listen ADDR] [--control ADDR] [--record FILE] "
                 "[--interactive]\n"
                 "       ostrum-console send --control ADDR COMMAND [ARG...]\n"
                 "       ostrum-console [serve|send] --help\n"
                 "ADDR is tcp:127.0.0.1:PORT or unix:PATH (default listen %s). Commands:\n%s",
                 kDefaultListen, console::CConsoleCommands::Usage().c_str());
}

// "--name VALUE"; false when the value is missing.
bool TakeValue(const std::vector<std::string>& args, std::size_t& index, std::string& value)
{
    if (index + 1 >= args.size()) {
        return false;
    }
    value = args[++index];
    return true;
}

int Serve(const std::vector<std::string>& args)
{
    console::CConsoleServer::Options options;
    options.listen = kDefaultListen;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        const bool ok = arg == "--interactive" ? (options.interactive = true)
                        : arg == "--listen"    ? TakeValue(args, index, options.listen)
                        : arg == "--control"   ? TakeValue(args, index, options.control)
                        : arg == "--record"    ? TakeValue(args, index, options.record)
                                               : false;
        if (!ok) {
            PrintUsage(stderr);
            return kUsageError;
        }
    }
    console::CConsoleServer server(options);
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "ostrum-console: %s\n", error.c_str());
        return 1;
    }
    s_pServer = &server;
    struct sigaction stop {};
    stop.sa_handler = &Stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    server.Run();
    s_pServer = nullptr;
    return 0;
}

int Send(const std::vector<std::string>& args)
{
    std::string control;
    std::size_t index = 0;
    if (args.size() < 3 || args[0] != "--control" || !TakeValue(args, index, control)) {
        PrintUsage(stderr);
        return kUsageError;
    }
    std::string line;
    for (++index; index < args.size(); ++index) {
        line += (line.empty() ? "" : " ") + args[index];
    }
    std::string reply;
    const bool answered = console::AskConsole(control, line, reply);
    std::fputs((reply + (reply.empty() || reply.back() != '\n' ? "\n" : "")).c_str(),
               answered ? stdout : stderr);
    const bool help = line == "help";
    return answered && (help || console::IsOkReply(reply)) ? 0 : 1;
}

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    try {
        // A person's terminal or a script's pipe may go away; writes then fail instead.
        signal(SIGPIPE, SIG_IGN);
        const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
        const std::string mode = argc > 1 ? argv[1] : "";
        const bool modeHelp =
            (mode == kServeMode || mode == kSendMode) && !args.empty() && args[0] == kHelpOption;
        if (mode == kHelpOption || modeHelp) {
            PrintUsage(stdout);
            return 0;
        }
        if (mode == kServeMode) {
            return Serve(args);
        }
        if (mode == kSendMode) {
            return Send(args);
        }
        PrintUsage(stderr);
        return kUsageError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrum-console: %s\n", error.what());
        return 1;
    }
}
