/*
 * Checks how CConsoleCommands turns a typed line into an outcome: messages to send, a refusal with
 * its reason, or a request for help, the agent list or the end of the console. Only unpacks an
 * outcome that must hold one message, and Parsed reads that message's JSON body. The command
 * object keeps state between calls, namely the running command index and the last plugin list, so
 * several tests send a row of commands through one object on purpose.
 */
#include "ConsoleCommands.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AlgorithmUtil.h"

namespace {

using console::CConsoleCommands;
using console::CommandOutcome;
using zyn::ConsoleChannel;

Json::Value Parsed(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller goes on with whatever root holds.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// The one message a command sends.
zyn::ConsoleMessage Only(const CommandOutcome& outcome)
{
    // The outcome's text is printed on failure, so an unexpected refusal shows its reason.
    EXPECT_EQ(outcome.kind, CommandOutcome::SEND) << outcome.text;
    EXPECT_EQ(outcome.messages.size(), 1U);
    // Calling front on an empty vector is undefined, so a failed expectation yields an empty
    // message instead.
    return outcome.messages.empty() ? zyn::ConsoleMessage{} : outcome.messages.front();
}

TEST(ConsoleCommands, ProtectionSwitchIsThePluginConfigurationOfTheDriverPlugin)
{
    CConsoleCommands commands;
    for (const auto& [word, enabled] : {std::pair{"on", "1"}, std::pair{"off", "0"}}) {
        const zyn::ConsoleMessage message = Only(commands.Parse(std::string("protect ") + word));
        EXPECT_EQ(message.name, "T_MSG_PLUGIN_CLIENT_CONFIG");
        EXPECT_EQ(message.channel, ConsoleChannel::SERVER);
        const Json::Value body = Parsed(message.body);
        EXPECT_EQ(body["pluginName"].asString(), "quorvane");
        // The type is checked first because asString also converts numbers: a numeric 1 would pass
        // the comparison below.
        ASSERT_TRUE(body["config"]["sec_guard_enabled"].isString()) << message.body;
        EXPECT_EQ(body["config"]["sec_guard_enabled"].asString(), enabled);
        EXPECT_FALSE(body.isMember("configMd5"));
    }
}

TEST(ConsoleCommands, TasksAreCheckMessagesWithTheirParameterBlockInBase64)
{
    struct Case {
        const char* line;
        const char* cmdType;
        bool install;
        bool kernelGray;
        const char* version;
    };
    // A bare install gets kernelGray true and version 1.0.0, and the two options override these.
    // The last two rows carry neither key, so their kernelGray and version columns are not
    // compared. The typed force-uninstall turns into force_uninstall.
    const std::vector<Case> cases = {
        {"install", "install", true, true, "1.0.0"},
        {"install --no-kernel-gray --version=2.3.4", "install", true, false, "2.3.4"},
        {"uninstall", "uninstall", false, false, ""},
        {"force-uninstall", "force_uninstall", false, false, ""},
    };
    // Shared by all rows, since the indexes compared at the end must run on from one command to
    // the next.
    CConsoleCommands commands;
    std::vector<std::string> indexes;
    for (const Case& testCase : cases) {
        const zyn::ConsoleMessage message = Only(commands.Parse(testCase.line));
        EXPECT_EQ(message.name, "T_MSG_CHECK") << testCase.line;
        const Json::Value check = Parsed(message.body);
        EXPECT_EQ(check["check"].asString(), "rtap");
        EXPECT_EQ(check["view_type"].asString(), "--quorvane-config");
        ASSERT_TRUE(check["cmd_idx"].isString()) << testCase.line;
        // The index appears twice in the message: alone as cmd_idx, and behind task- as the
        // object's name.
        EXPECT_EQ(check["view_object"].asString(), "task-" + check["cmd_idx"].asString());
        EXPECT_EQ(check["traceId"].asString(), message.traceId);
        indexes.push_back(check["cmd_idx"].asString());

        // The parameter block is a JSON document of its own, encoded as Base64 inside a string of
        // the outer one, so it takes a second parse.
        const Json::Value param =
            Parsed(zyn::CAlgorithmUtil::fromBase64(check["view_param"].asString()));
        const Json::Value& command = param["check_info"]["--quorvane-config"];
        EXPECT_EQ(command["cmdType"].asString(), testCase.cmdType) << testCase.line;
        // For the uninstall commands the key must be absent, not merely false.
        EXPECT_EQ(command.isMember("kernelGray"), testCase.install) << testCase.line;
        if (testCase.install) {
            // asBool would convert a number as well, so the JSON type is pinned down first.
            ASSERT_TRUE(command["kernelGray"].isBool()) << testCase.line;
            EXPECT_EQ(command["kernelGray"].asBool(), testCase.kernelGray) << testCase.line;
            EXPECT_EQ(command["version"].asString(), testCase.version);
        }
    }
    EXPECT_EQ(indexes, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(ConsoleCommands, ClientModeAndPluginListCarryTheirItemsAsTheAgentReadsThem)
{
    CConsoleCommands commands;
    const Json::Value mode = Parsed(Only(commands.Parse("mode 3")).body);
    // The mode travels as a string even though it must be a number when typed.
    ASSERT_TRUE(mode["client_conf"]["self_guard_mode"].isString());
    EXPECT_EQ(mode["client_conf"]["self_guard_mode"].asString(), "3");
    const zyn::ConsoleMessage bare = Only(commands.Parse("mode"));
    EXPECT_EQ(bare.name, "T_MSG_PUSH_CLIENT_CONF");
    // Without a number the message still goes out, with client_conf as an empty object rather than
    // a missing key.
    EXPECT_EQ(Parsed(bare.body), Parsed(R"({"client_conf":{}})"));

    // There is no list to repeat yet. Once a plugins command has been accepted, the same command
    // sends that list again, as the last check of this test shows.
    EXPECT_EQ(commands.Parse("reset-counts").kind, CommandOutcome::REFUSED);
    // The name ends at the first colon and the count starts after the last, so a path may hold
    // colons itself: scanner:plugins/a:b/scan:0 gives scanner, plugins/a:b/scan and 0. A count of
    // zero is valid.
    const zyn::ConsoleMessage list =
        Only(commands.Parse("plugins quorvane:bin/Braxell:3 scanner:plugins/a:b/scan:0"));
    EXPECT_EQ(list.name, "T_MSG_RESET_PLUGIN_LAUNCH_COUNT");
    EXPECT_EQ(Parsed(list.body),
              Parsed(R"({"plugins":[{"pluginName":"quorvane","path":"bin/Braxell","count":3},)"
                     R"({"pluginName":"scanner","path":"plugins/a:b/scan","count":0}]})"));
    EXPECT_EQ(Only(commands.Parse("reset-counts")).body, list.body);
}

TEST(ConsoleCommands, LocalNotificationsGoThroughTheHubAndShutdownToTheAgent)
{
    CConsoleCommands commands;
    const CommandOutcome down = commands.Parse("network down 5");
    ASSERT_EQ(down.kind, CommandOutcome::SEND);
    // The trailing number asks for that many copies of the notification, each its own message.
    ASSERT_EQ(down.messages.size(), 5U);
    for (const zyn::ConsoleMessage& message : down.messages) {
        EXPECT_EQ(message.name, "T_MSG_IPC_NETWORK_NOTIFY");
        EXPECT_EQ(message.channel, ConsoleChannel::LOCAL);
        const Json::Value body = Parsed(message.body);
        ASSERT_TRUE(body["network_connect"].isInt());
        EXPECT_EQ(body["network_connect"].asInt(), 0);
    }
    // Without a count one message is sent, which Only verifies.
    EXPECT_EQ(Parsed(Only(commands.Parse("network up")).body)["network_connect"].asInt(), 1);
    const zyn::ConsoleMessage login = Only(commands.Parse("login"));
    EXPECT_EQ(login.name, "T_MSG_LOGIN_RSP");
    EXPECT_EQ(login.channel, ConsoleChannel::LOCAL);
    const zyn::ConsoleMessage shutdown = Only(commands.Parse("shutdown"));
    EXPECT_EQ(shutdown.name, "T_MSG_AGENT_SHUTDOWN");
    EXPECT_EQ(shutdown.channel, ConsoleChannel::SERVER);
    // The body is the rest of the line as typed, with its inner space kept and no reformatting.
    const zyn::ConsoleMessage raw =
        Only(commands.Parse("send-local T_MSG_SERVICE_SWITCH {\"a\": 1}"));
    EXPECT_EQ(raw.name, "T_MSG_SERVICE_SWITCH");
    EXPECT_EQ(raw.body, "{\"a\": 1}");
    EXPECT_EQ(raw.channel, ConsoleChannel::LOCAL);
}

TEST(ConsoleCommands, MalformedCommandsAreRefusedWithoutUsingACommandIndex)
{
    // One object takes every refused line, so an index used up by any of them would show in the
    // uninstall that follows.
    CConsoleCommands commands;
    // The rows cover unknown words, missing, extra or malformed arguments, and counts outside the
    // range, such as 0 and 101 for network. The 19-digit mode would fit into 64 bits and is
    // refused all the same. An empty plugin name and a count that is no number are refused too.
    const std::vector<std::string> refused = {"",
                                              "teleport",
                                              "protect",
                                              "protect maybe",
                                              "install --gray",
                                              "uninstall now",
                                              "mode 1 2",
                                              "mode abc",
                                              "mode 1x",
                                              "mode -",
                                              "mode 1.5",
                                              "mode 1234567890123456789",
                                              "plugins",
                                              "plugins quorvane",
                                              "plugins :bin:3",
                                              "plugins a:b:x",
                                              "network sideways",
                                              "network down 0",
                                              "network down 101",
                                              "network down x",
                                              "login now",
                                              "send"};
    for (const std::string& line : refused) {
        const CommandOutcome outcome = commands.Parse(line);
        EXPECT_EQ(outcome.kind, CommandOutcome::REFUSED) << line;
        EXPECT_FALSE(outcome.text.empty()) << line;
        // A refusal must leave nothing to send, not even the part of a command that was well
        // formed.
        EXPECT_TRUE(outcome.messages.empty()) << line;
    }
    // The first index is still free after all the refusals.
    const Json::Value check = Parsed(Only(commands.Parse("uninstall")).body);
    EXPECT_EQ(check["cmd_idx"].asString(), "1");
    EXPECT_EQ(commands.Parse("help").kind, CommandOutcome::HELP);
    EXPECT_EQ(commands.Parse("agents").kind, CommandOutcome::AGENTS);
    EXPECT_EQ(commands.Parse("quit").kind, CommandOutcome::QUIT);
    EXPECT_NE(CConsoleCommands::Usage().find("force-uninstall"), std::string::npos);
}

// What a refusal says, and that it shows no more of the command than a person needs.
TEST(ConsoleCommands, RefusalsSayWhyWithoutEchoingTheWholeCommand)
{
    // Far longer than the 40 bytes a refusal quotes, so the cut and the stated length can both be
    // checked.
    const std::string longWord(5000, 'z');
    struct Case {
        std::string line;
        std::string said;
    };
    // A quoted word is cut after 40 bytes and followed by its full length: a:b: and 5000 letters
    // make 5004 bytes, of which the prefix and 36 letters are shown. The escape byte comes out as
    // a question mark, so it cannot reach the terminal. A line over the limit is not quoted at
    // all.
    const std::vector<Case> cases = {
        {"mode abc", "mode takes a number, and abc is none; try help mode"},
        {"teleport", "unknown command teleport; try help"},
        {longWord, "unknown command " + std::string(40, 'z') + "... (5000 bytes); try help"},
        {"tele\x1bport", "unknown command tele?port; try help"},
        {"plugins a:b:" + longWord,
         "not NAME:PATH:COUNT: a:b:" + std::string(36, 'z') + "... (5004 bytes)"},
        {std::string(console::kMaxCommandBytes + 1, 'x'),
         "the command line is longer than the 65536 bytes a command may have; nothing was sent"},
    };
    CConsoleCommands commands;
    for (const Case& test : cases) {
        // Shortened because the last line has more than 65536 bytes.
        SCOPED_TRACE(test.line.substr(0, 20));
        const CommandOutcome outcome = commands.Parse(test.line);
        EXPECT_EQ(outcome.kind, CommandOutcome::REFUSED);
        EXPECT_EQ(outcome.text, test.said);
    }
}

// A mode goes out as the text typed; the console names what it does.
TEST(ConsoleCommands, EachClientModeIsNamedInWhatWasSent)
{
    // The rows fit a reading of the two lowest bits: 4 ends in 00 and is described like 0, while
    // -1 ends in 11 and is described like 3.
    const std::pair<const char*, const char*> modes[] = {
        {"0", "client mode 0 (protection not held off, relaunch after a reboot on)"},
        {"1", "client mode 1 (protection held off by the client mode, queued tasks wait too)"},
        {"2", "client mode 2 (relaunch after a reboot off)"},
        {"3",
         "client mode 3 (protection held off by the client mode, relaunch after a reboot off)"},
        {"4", "client mode 4 (protection not held off, relaunch after a reboot on)"},
        {"-1",
         "client mode -1 (protection held off by the client mode, relaunch after a reboot off)"},
    };
    CConsoleCommands commands;
    for (const auto& [mode, what] : modes) {
        const CommandOutcome outcome = commands.Parse(std::string("mode ") + mode);
        EXPECT_EQ(outcome.text, what);
        // The message keeps the typed text, so -1 and 4 are not reduced to the mode they are
        // described as.
        EXPECT_EQ(Parsed(Only(outcome).body)["client_conf"]["self_guard_mode"].asString(), mode);
    }
}

// The help lists what every command takes and what every mode does; asked about one command,
// it shows that one; asked about none it knows, it says so and lists them all.
TEST(ConsoleCommands, HelpSaysWhatEachCommandTakesAndWhatEachModeDoes)
{
    const std::string usage = CConsoleCommands::Usage();
    // The mode lines are searched with their leading spaces, which ties them to the indented list
    // under the mode command.
    for (const char* item :
         {"install [--no-kernel-gray] [--version=V]", "plugins NAME:PATH:COUNT...",
          "send NAME [BODY]", "send-local NAME [BODY]", "quit", "network down|up [N]",
          "help [COMMAND]", "        0  protection not held off, relaunch after a reboot on",
          "        1  protection held off by the client mode, queued tasks wait too",
          "        2  relaunch after a reboot off",
          "        3  protection held off by the client mode, relaunch after a reboot off"}) {
        EXPECT_NE(usage.find(item), std::string::npos) << item;
    }
    CConsoleCommands commands;
    const CommandOutcome all = commands.Parse("help");
    EXPECT_EQ(all.kind, CommandOutcome::HELP);
    EXPECT_EQ(all.text, usage);
    const CommandOutcome mode = commands.Parse("help mode");
    EXPECT_EQ(mode.kind, CommandOutcome::HELP);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(mode.text.rfind("  mode [N]", 0), 0u) << mode.text;
    EXPECT_NE(mode.text.find("        3  protection held off"), std::string::npos) << mode.text;
    EXPECT_EQ(mode.text.find("install"), std::string::npos) << mode.text;
    const CommandOutcome unknown = commands.Parse("help teleport");
    // An unknown topic still counts as help rather than as a refusal, unlike an unknown command.
    EXPECT_EQ(unknown.kind, CommandOutcome::HELP);
    EXPECT_EQ(unknown.text, "no command teleport; the commands are:\n" + usage);
}

// A console started again on its record goes on from the highest command index it sent.
TEST(ConsoleCommands, NumberingGoesOnAfterTheLastIndexUsed)
{
    EXPECT_EQ(CConsoleCommands::CommandIndexOf("console-17"), 17u);
    // Zero means that no index was found. The last text has the right form, but its number does
    // not fit into 32 bits, and it gives 0 instead of a wrapped value.
    for (const char* other : {"", "console-", "console-x", "agent-3", "console-99999999999"}) {
        EXPECT_EQ(CConsoleCommands::CommandIndexOf(other), 0u) << other;
    }
    CConsoleCommands commands;
    // The argument is the last index used, so the next command gets 17.
    commands.ContinueAfter(16);
    const zyn::ConsoleMessage first = Only(commands.Parse("uninstall"));
    EXPECT_EQ(first.traceId, "console-17");
    EXPECT_EQ(Parsed(first.body)["view_object"].asString(), "task-17");
    commands.ContinueAfter(3);
    // Login takes an index as well, though its message is no task. The lower value passed to
    // ContinueAfter did not move the counter back.
    EXPECT_EQ(Only(commands.Parse("login")).traceId, "console-18") << "never backwards";
}

}  // namespace
