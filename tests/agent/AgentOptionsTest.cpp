#include "AgentOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent::AgentOptions;

constexpr char kExecutable[] = "/opt/ostrum/bin/Braxell";
constexpr char kDefaultRoot[] = "/opt/ostrum";

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    // Parsed: the options expected; refused: a part of the reason.
    AgentOptions expected;
    const char* refusal;
};

AgentOptions Options(const std::string& root, const std::string& console = "",
                     const std::string& logFile = "", const std::string& caFile = "",
                     bool stopDriver = false)
{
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
    const OptionsCase cases[] = {
        {"nothing given: root above the executable's directory",
         {},
         Options(kDefaultRoot),
         nullptr},
        {"every value",
         {"--root", "/srv/agent", "--console", "unix:/run/c.sock", "--log", "/var/log/b.log",
          "--ca-file", "/etc/ca.pem"},
         Options("/srv/agent", "unix:/run/c.sock", "/var/log/b.log", "/etc/ca.pem"),
         nullptr},
        {"the uninstall program's one argument",
         {"--stopdriver"},
         Options(kDefaultRoot, "", "", "", true),
         nullptr},
        {"the console link's certificate and key",
         {"--cert", "/etc/agent.pem", "--key", "/etc/agent.key"},
         WithLink(Options(kDefaultRoot), "/etc/agent.pem", "/etc/agent.key", {}),
         nullptr},
        {"two uids a console may run as",
         {"--console-uid", "1000", "--console-uid", "0"},
         WithLink(Options(kDefaultRoot), "", "", {1000, 0}),
         nullptr},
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
    };
    for (const OptionsCase& test : cases) {
        SCOPED_TRACE(test.name);
        AgentOptions parsed;
        std::string error;
        const bool ok = agent::ParseAgentOptions(test.args, kExecutable, parsed, error);
        if (test.refusal != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, test.refusal);
            continue;
        }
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
    EXPECT_FALSE(agent::ParseAgentOptions({}, "Braxell", parsed, error));
    EXPECT_EQ(error, "no agent root: give --root");
    EXPECT_TRUE(agent::ParseAgentOptions({"--root", "/srv/agent"}, "Braxell", parsed, error));
}

TEST(AgentOptions, TheRootFixesTheClientAndGlobalConfigurationDirectories)
{
    EXPECT_EQ(agent::ClientDir("/srv/agent"), "/srv/agent/client");
    EXPECT_EQ(agent::GlobalCfgDir("/srv/agent"), "/srv/agent/conf");
}

}  // namespace
