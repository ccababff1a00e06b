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
