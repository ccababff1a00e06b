#include "ConsoleCommands.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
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
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// The one message a command sends.
zyn::ConsoleMessage Only(const CommandOutcome& outcome)
{
    EXPECT_EQ(outcome.kind, CommandOutcome::SEND) << outcome.text;
    EXPECT_EQ(outcome.messages.size(), 1U);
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
    const std::vector<Case> cases = {
        {"install", "install", true, true, "1.0.0"},
        {"install --no-kernel-gray --version=2.3.4", "install", true, false, "2.3.4"},
        {"uninstall", "uninstall", false, false, ""},
        {"force-uninstall", "force_uninstall", false, false, ""},
    };
    CConsoleCommands commands;
    std::vector<std::string> indexes;
    for (const Case& testCase : cases) {
        const zyn::ConsoleMessage message = Only(commands.Parse(testCase.line));
        EXPECT_EQ(message.name, "T_MSG_CHECK") << testCase.line;
        const Json::Value check = Parsed(message.body);
        EXPECT_EQ(check["check"].asString(), "rtap");
        EXPECT_EQ(check["view_type"].asString(), "--quorvane-config");
        ASSERT_TRUE(check["cmd_idx"].isString()) << testCase.line;
        EXPECT_EQ(check["view_object"].asString(), "task-" + check["cmd_idx"].asString());
        EXPECT_EQ(check["traceId"].asString(), message.traceId);
        indexes.push_back(check["cmd_idx"].asString());

        const Json::Value param =
            Parsed(zyn::CAlgorithmUtil::fromBase64(check["view_param"].asString()));
        const Json::Value& command = param["check_info"]["--quorvane-config"];
        EXPECT_EQ(command["cmdType"].asString(), testCase.cmdType) << testCase.line;
        EXPECT_EQ(command.isMember("kernelGray"), testCase.install) << testCase.line;
        if (testCase.install) {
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
    ASSERT_TRUE(mode["client_conf"]["self_guard_mode"].isString());
    EXPECT_EQ(mode["client_conf"]["self_guard_mode"].asString(), "3");
    const zyn::ConsoleMessage bare = Only(commands.Parse("mode"));
    EXPECT_EQ(bare.name, "T_MSG_PUSH_CLIENT_CONF");
    EXPECT_EQ(Parsed(bare.body), Parsed(R"({"client_conf":{}})"));

    EXPECT_EQ(commands.Parse("reset-counts").kind, CommandOutcome::REFUSED);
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
    ASSERT_EQ(down.messages.size(), 5U);
    for (const zyn::ConsoleMessage& message : down.messages) {
        EXPECT_EQ(message.name, "T_MSG_IPC_NETWORK_NOTIFY");
        EXPECT_EQ(message.channel, ConsoleChannel::LOCAL);
        const Json::Value body = Parsed(message.body);
        ASSERT_TRUE(body["network_connect"].isInt());
        EXPECT_EQ(body["network_connect"].asInt(), 0);
    }
    EXPECT_EQ(Parsed(Only(commands.Parse("network up")).body)["network_connect"].asInt(), 1);
    const zyn::ConsoleMessage login = Only(commands.Parse("login"));
    EXPECT_EQ(login.name, "T_MSG_LOGIN_RSP");
    EXPECT_EQ(login.channel, ConsoleChannel::LOCAL);
    const zyn::ConsoleMessage shutdown = Only(commands.Parse("shutdown"));
    EXPECT_EQ(shutdown.name, "T_MSG_AGENT_SHUTDOWN");
    EXPECT_EQ(shutdown.channel, ConsoleChannel::SERVER);
    const zyn::ConsoleMessage raw =
        Only(commands.Parse("send-local T_MSG_SERVICE_SWITCH {\"a\": 1}"));
    EXPECT_EQ(raw.name, "T_MSG_SERVICE_SWITCH");
    EXPECT_EQ(raw.body, "{\"a\": 1}");
    EXPECT_EQ(raw.channel, ConsoleChannel::LOCAL);
}

TEST(ConsoleCommands, MalformedCommandsAreRefusedWithoutUsingACommandIndex)
{
    CConsoleCommands commands;
    const std::vector<std::string> refused = {"",
                                              "teleport",
                                              "protect",
                                              "protect maybe",
                                              "install --gray",
                                              "uninstall now",
                                              "mode 1 2",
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
        EXPECT_TRUE(outcome.messages.empty()) << line;
    }
    const Json::Value check = Parsed(Only(commands.Parse("uninstall")).body);
    EXPECT_EQ(check["cmd_idx"].asString(), "1");
    EXPECT_EQ(commands.Parse("help").kind, CommandOutcome::HELP);
    EXPECT_EQ(commands.Parse("agents").kind, CommandOutcome::AGENTS);
    EXPECT_EQ(commands.Parse("quit").kind, CommandOutcome::QUIT);
    EXPECT_NE(CConsoleCommands::Usage().find("force-uninstall"), std::string::npos);
}

}  // namespace
