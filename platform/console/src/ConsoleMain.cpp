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
#include "ToolMain.h"

namespace {

// Serve starts from this when no --listen is given, and the usage text prints the same constant,
// so the two stay in step.
constexpr char kDefaultListen[] = "tcp:127.0.0.1:7400";
// Send compares the first command word with this, because the reply to help is judged differently
// from the others.
constexpr char kHelpCommand[] = "help";
constexpr char kServeMode[] = "serve";
constexpr char kSendMode[] = "send";

// Reaches the running server from the signal handler, which has no argument for it. It is set only
// while Serve is inside Run and is null otherwise. The server itself lives on Serve's stack.
console::CConsoleServer* s_pServer = nullptr;

// Runs as a signal handler, so it must keep to what is allowed there: RequestStop comes down to
// one eventfd write, with no printing and no allocation.
void Stop(int)
{
    if (s_pServer != nullptr) {
        s_pServer->RequestStop();
    }
}

// "--name VALUE"; false when the value is missing.
bool TakeValue(const std::vector<std::string>& args, std::size_t& index, std::string& value)
{
    // With two words and the option at index 0, 1 >= 2 is false and word 1 is taken; with the
    // option as the last word there is nothing to take, and index stays where it was.
    if (index + 1 >= args.size()) {
        return false;
    }
    // Leaves index on the value, so the caller's own increment moves on to the next option.
    value = args[++index];
    return true;
}

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: ostrum-console serve [--listen ADDR] [--control ADDR] [--record FILE] "
                 "[--interactive] [TLS]\n"
                 "       ostrum-console send --control ADDR [TLS] COMMAND [ARG...]\n"
                 "       ostrum-console [serve|send] --help\n"
                 "ADDR is tcp:127.0.0.1:PORT or unix:PATH (default listen %s). A Unix socket's\n"
                 "directory is made private to the console's user; only root and that user may\n"
                 "connect. TCP is TLS only, with certificates on both sides: TLS is\n"
                 "--ca-file PEM (the authorities peers must come from) --cert PEM --key PEM\n"
                 "(this end's certificate and private key). Commands:\n%s",
                 kDefaultListen, console::CConsoleCommands::Usage().c_str());
}

// "--cert", "--key" and "--ca-file"; false for any other name, or a missing value.
bool TakeCredential(const std::vector<std::string>& args, std::size_t& index,
                    zyn::ConsoleCredentials& credentials)
{
    const std::string& arg = args[index];
    // Chooses the field to fill by option name. An unknown name leaves this null, and the && below
    // then stops before TakeValue, so index does not move.
    std::string* target = arg == "--cert"      ? &credentials.certFile
                          : arg == "--key"     ? &credentials.keyFile
                          : arg == "--ca-file" ? &credentials.caFile
                                               : nullptr;
    return target != nullptr && TakeValue(args, index, *target);
}

// Reads the options, then starts the server and blocks in Run until it ends. Returns the usage
// error code for a bad command line and 1 when the server cannot start.
int Serve(const std::vector<std::string>& args)
{
    console::CConsoleServer::Options options;
    options.listen = kDefaultListen;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        // The assignment in the first branch yields true, so a plain switch counts as accepted
        // just like an option whose value was found. An option given twice keeps its last value.
        const bool ok = arg == "--interactive" ? (options.interactive = true)
                        : arg == "--listen"    ? TakeValue(args, index, options.listen)
                        : arg == "--control"   ? TakeValue(args, index, options.control)
                        : arg == "--record"    ? TakeValue(args, index, options.record)
                                               : TakeCredential(args, index, options.credentials);
        if (!ok) {
            PrintUsage(stderr);
            return console::kToolUsageError;
        }
    }
    console::CConsoleServer server(options);
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "ostrum-console: %s\n", error.c_str());
        return 1;
    }
    // Set before the handlers are installed, so a signal that reaches Stop finds the server.
    s_pServer = &server;
    struct sigaction stop {};
    stop.sa_handler = &Stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    server.Run();
    // The handlers stay installed, but the server is destroyed on return; clearing the pointer
    // turns a later signal into a no-op.
    s_pServer = nullptr;
    return 0;
}

// Joins the command words into one line, asks the console behind the control address and prints
// its reply. The exit code tells a script whether the command was accepted.
int Send(const std::vector<std::string>& args)
{
    std::string control;
    zyn::ConsoleCredentials credentials;
    std::size_t index = 0;
    // Options come first; the first other word starts the command.
    for (; index < args.size() && args[index].rfind("--", 0) == 0; ++index) {
        // Both helpers leave index on the value they took, and the loop's increment steps over it.
        // Once a word without leading dashes ends the loop, later words belong to the command even
        // if they start with "--".
        const bool ok = args[index] == "--control" ? TakeValue(args, index, control)
                                                   : TakeCredential(args, index, credentials);
        if (!ok) {
            PrintUsage(stderr);
            return console::kToolUsageError;
        }
    }
    if (control.empty() || index >= args.size()) {
        PrintUsage(stderr);
        return console::kToolUsageError;
    }
    // The next loop moves index to the end, so the position of the command's first word is kept
    // for the help check.
    const std::size_t firstWord = index;
    std::string line;
    for (; index < args.size(); ++index) {
        // Words are joined by one space with none in front: "a" and "b" become "a b".
        line += (line.empty() ? "" : " ") + args[index];
    }
    std::string reply;
    const bool answered = console::AskConsole(control, credentials, line, reply);
    // A line feed is added only if the reply lacks one. Without an answer the text goes to stderr,
    // so a script reading stdout does not take it for a reply.
    std::fputs((reply + (reply.empty() || reply.back() != '\n' ? "\n" : "")).c_str(),
               answered ? stdout : stderr);
    // The help is the one reply that is no "ok", whatever it was asked about.
    const bool help = args[firstWord] == kHelpCommand;
    return answered && (help || console::IsOkReply(reply)) ? 0 : 1;
}

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    try {
        // A person's terminal or a script's pipe may go away; writes then fail instead.
        signal(SIGPIPE, SIG_IGN);
        // Skips the program name and the mode: for "ostrum-console send --control ADDR help" the
        // list is "--control", "ADDR", "help". Without a mode it is empty.
        const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
        const std::string mode = argc > 1 ? argv[1] : "";
        // Help counts here only directly after the mode. Further on, among the options, it is an
        // unknown name and ends in the usage error.
        const bool modeHelp = (mode == kServeMode || mode == kSendMode) && !args.empty() &&
                              args[0] == console::kToolHelpOption;
        if (mode == console::kToolHelpOption || modeHelp) {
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
        return console::kToolUsageError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrum-console: %s\n", error.what());
        return 1;
    }
}
