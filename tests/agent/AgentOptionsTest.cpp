/*
 * Checks how the agent turns its command line into options, verifies the files they name and
 * derives its directories from the root. The first two run as tables: a row holds the input and
 * either the expected options or the exact refusal, and an empty refusal means the input must be
 * accepted. The helpers build expected options by layering values on a default object, so a row
 * states just what differs. Parsing and the file check are separate calls, which is why the parse
 * table can name certificate paths that need not exist.
 */
#include "AgentOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Fixture.h"

namespace {

using agent::AgentOptions;

constexpr char kExecutable[] = "/opt/ostrum/bin/Braxell";
constexpr char kDefaultRoot[] = "/opt/ostrum";

// A console address refused, with the forms it takes.
std::string NotAConsole(const std::string& address)
{
    // Compared in full with the parser's error, so a change to the wording on either side fails
    // the three console refusals below.
    return "--console " + address +
           " is not a console address the agent can use: give unix:PATH (a socket in a "
           "directory of the console's user) or tcp:HOST:PORT, HOST being 127.0.0.1 (or another "
           "loopback address), [::1] or localhost";
}

struct OptionsCase {
    const char* name;
    // Holds the arguments without the program name; the executable's path goes to the parser
    // separately.
    std::vector<std::string> args;
    // Parsed: the options expected; refused: the reason, empty when none.
    AgentOptions expected;
    // Also selects the branch in the loop: a refused row leaves `expected` empty, and it is not
    // looked at.
    std::string refusal;
};

AgentOptions Options(const std::string& root, const std::string& console = "",
                     const std::string& logFile = "", const std::string& caFile = "",
                     bool stopDriver = false)
{
    // Fields not assigned here keep the defaults of AgentOptions, so `certFile`, `keyFile` and
    // `consoleUids` are compared with those defaults unless WithLink sets them.
    AgentOptions options;
    options.root = root;
    options.console = console;
    options.logFile = logFile;
    options.caFile = caFile;
    options.stopDriver = stopDriver;
    return options;
}

// The console link's own options on top of `options`.
AgentOptions WithLink(AgentOptions options, const std::string& certFile, const std::string& keyFile,
                      const std::vector<uid_t>& consoleUids)
{
    options.certFile = certFile;
    options.keyFile = keyFile;
    options.consoleUids = consoleUids;
    return options;
}

TEST(AgentOptions, CommandLinesParseOrAreRefusedWithTheReason)
{
    // With no `--root`, the root comes from the executable: /opt/ostrum/bin/Braxell lies in
    // /opt/ostrum/bin, and the directory above that is /opt/ostrum. The uid 4294967295 is 2^32 -
    // 1, the value -1 takes in a 32-bit uid_t, so it is refused like the literal -1. Repeated
    // `--console-uid` options add up in the order given, and 0 is a valid uid.
    const OptionsCase cases[] = {
        {"nothing given: root above the executable's directory", {}, Options(kDefaultRoot), ""},
        {"every value",
         {"--root", "/srv/agent", "--console", "unix:/run/c.sock", "--log", "/var/log/b.log",
          "--ca-file", "/etc/ca.pem"},
         Options("/srv/agent", "unix:/run/c.sock", "/var/log/b.log", "/etc/ca.pem"),
         ""},
        {"the uninstall program's one argument",
         {"--stopdriver"},
         Options(kDefaultRoot, "", "", "", true),
         ""},
        {"the console link's certificate and key",
         {"--cert", "/etc/agent.pem", "--key", "/etc/agent.key"},
         WithLink(Options(kDefaultRoot), "/etc/agent.pem", "/etc/agent.key", {}),
         ""},
        {"two uids a console may run as",
         {"--console-uid", "1000", "--console-uid", "0"},
         WithLink(Options(kDefaultRoot), "", "", {1000, 0}),
         ""},
        {"a uid that is not a number", {"--console-uid", "admin"}, {}, "--console-uid needs a uid"},
        {"a negative uid", {"--console-uid", "-1"}, {}, "--console-uid needs a uid"},
        {"the uid that stands for none",
         {"--console-uid", "4294967295"},
         {},
         "--console-uid needs a uid"},
        {"a uid missing at the end", {"--console-uid"}, {}, "--console-uid needs a uid"},
        {"a value missing at the end", {"--console"}, {}, "--console needs a value"},
        {"an empty value", {"--root", ""}, {}, "--root needs a value"},
        {"an option of no one", {"--verbose"}, {}, "unknown option --verbose"},
        {"a value without its option", {"/srv/agent"}, {}, "unknown option /srv/agent"},
        {"a console beyond the loopback",
         {"--console", "tcp:192.0.2.7:7400"},
         {},
         NotAConsole("tcp:192.0.2.7:7400")},
        {"a console of no form", {"--console", "console:7400"}, {}, NotAConsole("console:7400")},
        {"a console without a port",
         {"--console", "tcp:127.0.0.1"},
         {},
         NotAConsole("tcp:127.0.0.1")},
        {"a console on localhost",
         {"--console", "tcp:localhost:7400"},
         Options(kDefaultRoot, "tcp:localhost:7400"),
         ""},
    };
    for (const OptionsCase& test : cases) {
        SCOPED_TRACE(test.name);
        AgentOptions parsed;
        std::string error;
        const bool ok = agent::ParseAgentOptions(test.args, kExecutable, parsed, error);
        // After a refusal just the result and the message are checked; what `parsed` then holds is
        // not part of the contract tested here.
        if (!test.refusal.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, test.refusal);
            continue;
        }
        // An assertion that fails here ends the whole test, so later rows do not run; the message
        // shows why the row was refused.
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(parsed.root, test.expected.root);
        EXPECT_EQ(parsed.console, test.expected.console);
        EXPECT_EQ(parsed.logFile, test.expected.logFile);
        EXPECT_EQ(parsed.caFile, test.expected.caFile);
        EXPECT_EQ(parsed.certFile, test.expected.certFile);
        EXPECT_EQ(parsed.keyFile, test.expected.keyFile);
        EXPECT_EQ(parsed.consoleUids, test.expected.consoleUids);
        EXPECT_EQ(parsed.stopDriver, test.expected.stopDriver);
        EXPECT_FALSE(parsed.help);
    }
}

TEST(AgentOptions, AnExecutableWithoutADirectoryAboveNeedsARoot)
{
    AgentOptions parsed;
    std::string error;
    // A bare name has no directory part from which a root could be derived, so the parser must ask
    // for one.
    EXPECT_FALSE(agent::ParseAgentOptions({}, "Braxell", parsed, error));
    EXPECT_EQ(error, "no agent root: give --root");
    // An explicit root makes the executable's path irrelevant. The same `parsed` and `error` are
    // passed again, so a refusal must not spoil the next call.
    EXPECT_TRUE(agent::ParseAgentOptions({"--root", "/srv/agent"}, "Braxell", parsed, error));
}

// A file the agent needs that it cannot read ends the start at once, naming the option.
TEST(AgentOptions, FilesTheOptionsNameMustBeReadable)
{
    const sgtest::TempDir dir;
    const std::string pem = dir / "ca.pem";
    // One header line is no usable certificate, yet the row expects acceptance: the check covers
    // reading the file, not its contents.
    sgtest::WriteFile(pem, "-----BEGIN CERTIFICATE-----\n");
    struct FileCase {
        const char* name;
        // A pointer to member lets one loop fill a different option in each row while the others
        // stay empty.
        std::string AgentOptions::*option;
        std::string path;
        std::string refusal;  // empty: accepted
    };
    const FileCase cases[] = {
        {"a readable authorities file", &AgentOptions::caFile, pem, ""},
        {"a missing authorities file", &AgentOptions::caFile, dir / "missing.pem",
         "--ca-file " + (dir / "missing.pem") + " cannot be read: No such file or directory"},
        {"a directory as the authorities", &AgentOptions::caFile, dir.Path(),
         "--ca-file " + dir.Path() + " cannot be read: not a file"},
        {"a missing certificate", &AgentOptions::certFile, dir / "agent.pem",
         "--cert " + (dir / "agent.pem") + " cannot be read: No such file or directory"},
        {"a missing key", &AgentOptions::keyFile, dir / "agent.key",
         "--key " + (dir / "agent.key") + " cannot be read: No such file or directory"},
    };
    for (const FileCase& test : cases) {
        SCOPED_TRACE(test.name);
        AgentOptions options = Options(kDefaultRoot);
        options.*(test.option) = test.path;
        std::string error;
        // An empty refusal doubles as the expected result true, and the next line then also
        // requires `error` to stay empty.
        EXPECT_EQ(agent::CheckAgentFiles(options, error), test.refusal.empty());
        EXPECT_EQ(error, test.refusal);
    }
    std::string error;
    // Options left empty count as not given and must not be tried as paths.
    EXPECT_TRUE(agent::CheckAgentFiles(Options(kDefaultRoot), error)) << "none given";
}

TEST(AgentOptions, TheRootFixesTheClientAndGlobalConfigurationDirectories)
{
    EXPECT_EQ(agent::ClientDir("/srv/agent"), "/srv/agent/client");
    EXPECT_EQ(agent::GlobalCfgDir("/srv/agent"), "/srv/agent/conf");
}

}  // namespace
