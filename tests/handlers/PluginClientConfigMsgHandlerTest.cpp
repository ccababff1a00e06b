#include "handlers/PluginClientConfigMsgHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "module/SelfGuardState.h"

namespace {

constexpr char kLogSource[] = "PluginClientConfigMsgHandler";
constexpr char kParseFail[] = "pase T_MSG_PLUGIN_CLIENT_CONFIG message fail";
constexpr char kNoSwitch[] = "T_MSG_PLUGIN_CLIENT_CONFIG has no string item sec_guard_enabled";
constexpr char kEnableFail[] =
    "enable self guard driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";
constexpr char kDisableFail[] = "disable driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";
constexpr int kError = zyn::ZYN_LOG_ERROR;

// What the configuration store holds before each message, so an untouched store shows.
constexpr char kUnstoredConfig[] = "configuration before the message";
constexpr char kUnstoredDigest[] = "digest before the message";

constexpr SELF_GUARD_STATE kOn = SELF_GUARD_STATE_ON;
constexpr SELF_GUARD_STATE kOff = SELF_GUARD_STATE_OFF;

// A message for the driver plugin with `config` as raw JSON, and more top-level members.
std::string ForDriver(const std::string& config, const std::string& more = "")
{
    return R"({"pluginName":"quorvane",)" + more + R"("config":)" + config + "}";
}

std::string WithSwitch(const std::string& value)
{
    return ForDriver(R"({"sec_guard_enabled":)" + value + "}");
}

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNested()
{
    constexpr int kDepth = 5000;
    return ForDriver(R"({"sec_guard_enabled":"1","deep":)" + std::string(kDepth, '[') +
                     std::string(kDepth, ']') + "}");
}

struct ConfigCase {
    const char* name;
    std::string body;
    SELF_GUARD_STATE start;
    bool driverLoaded;
    // What the store holds afterwards.
    std::string config;
    std::string digest;
    bool switchAfter;
    SELF_GUARD_STATE stateAfter;
    std::vector<unsigned long> statusCommands;
    sgtest::LogLines logged;
};

// The switch starts opposite to what a message for it asks, so setting it shows; messages
// that must not touch it start it on.
bool StartSwitch(const ConfigCase& configCase)
{
    return configCase.start != kOff;
}

std::vector<ConfigCase> ConfigCases()
{
    const std::string unstored = kUnstoredConfig;
    const std::string unchanged = kUnstoredDigest;
    return {
        // The switch, by value.
        {"0 switches off", WithSwitch(R"("0")"), kOn, true, R"({"sec_guard_enabled":"0"})", "",
         false, kOff, {0}, {}},
        {"1 switches on", WithSwitch(R"("1")"), kOff, true, R"({"sec_guard_enabled":"1"})", "",
         true, kOn, {1}, {}},
        {"2 switches on", WithSwitch(R"("2")"), kOff, true, R"({"sec_guard_enabled":"2"})", "",
         true, kOn, {1}, {}},
        {"a negative number switches on", WithSwitch(R"("-1")"), kOff, true,
         R"({"sec_guard_enabled":"-1"})", "", true, kOn, {1}, {}},
        {"a leading number decides", WithSwitch(R"("1abc")"), kOff, true,
         R"({"sec_guard_enabled":"1abc"})", "", true, kOn, {1}, {}},
        {"text without a number reads as 0", WithSwitch(R"("on")"), kOn, true,
         R"({"sec_guard_enabled":"on"})", "", false, kOff, {0}, {}},
        {"an empty text reads as 0", WithSwitch(R"("")"), kOn, true, R"({"sec_guard_enabled":""})",
         "", false, kOff, {0}, {}},
        // What the store receives.
        {"a digest replaces the text",
         ForDriver(R"({"sec_guard_enabled":"0"})", R"("configMd5":"9e107d9d372bb682",)"), kOn,
         true, "", "9e107d9d372bb682", false, kOff, {0}, {}},
        {"a digest that is no string is not one",
         ForDriver(R"({"sec_guard_enabled":"0"})", R"("configMd5":7,)"), kOn, true,
         R"({"sec_guard_enabled":"0"})", "", false, kOff, {0}, {}},
        {"the text is one line in jsoncpp's order",
         ForDriver("{ \"z\" : 1.5,\n \"sec_guard_enabled\" : \"1\",\n \"a\" : { \"b\" : [ true, "
                   "null, \"\xc3\xa9\" ] }, \"e\" : {} }"),
         kOff, true, R"({"a":{"b":[true,null,"\u00e9"]},"e":{},"sec_guard_enabled":"1","z":1.5})",
         "", true, kOn, {1}, {}},
        {"comments in the json",
         "/* plugin configuration */\n{\"pluginName\": \"quorvane\", // the driver\n"
         "\"config\": {\"sec_guard_enabled\": \"0\" /* off */}}",
         kOn, true, R"({"sec_guard_enabled":"0"})", "", false, kOff, {0}, {}},
        // Other plugins and malformed members.
        {"another plugin", R"({"pluginName":"vexscan","config":{"sec_guard_enabled":"0"}})", kOn,
         true, unstored, unchanged, true, kOn, {}, {}},
        {"the plugin name in another case",
         R"({"pluginName":"Quorvane","config":{"sec_guard_enabled":"0"}})", kOn, true, unstored,
         unchanged, true, kOn, {}, {}},
        {"no plugin name", R"({"config":{"sec_guard_enabled":"0"}})", kOn, true, unstored,
         unchanged, true, kOn, {}, {}},
        {"the plugin name as a number", R"({"pluginName":7,"config":{"sec_guard_enabled":"0"}})",
         kOn, true, unstored, unchanged, true, kOn, {}, {}},
        {"the plugin name as an array",
         R"({"pluginName":["quorvane"],"config":{"sec_guard_enabled":"0"}})", kOn, true, unstored,
         unchanged, true, kOn, {}, {}},
        {"no config", R"({"pluginName":"quorvane","sec_guard_enabled":"0"})", kOn, true,
         unstored, unchanged, true, kOn, {}, {}},
        {"the config as a string", ForDriver(R"("{\"sec_guard_enabled\":\"0\"}")"), kOn, true,
         unstored, unchanged, true, kOn, {}, {}},
        {"the config as an array", ForDriver(R"([{"sec_guard_enabled":"0"}])"), kOn, true,
         unstored, unchanged, true, kOn, {}, {}},
        {"the config null", ForDriver("null"), kOn, true, unstored, unchanged, true, kOn, {}, {}},
        // Stored, but the switch item is unusable.
        {"the switch as a number", WithSwitch("0"), kOn, true, R"({"sec_guard_enabled":0})", "",
         true, kOn, {}, {{kError, kNoSwitch}}},
        {"the switch as a boolean", WithSwitch("false"), kOn, true,
         R"({"sec_guard_enabled":false})", "", true, kOn, {}, {{kError, kNoSwitch}}},
        {"no switch", ForDriver(R"({"other":"0"})"), kOn, true, R"({"other":"0"})", "", true, kOn,
         {}, {{kError, kNoSwitch}}},
        {"the switch beside the config", ForDriver("{}", R"("sec_guard_enabled":"0",)"), kOn,
         true, "{}", "", true, kOn, {}, {{kError, kNoSwitch}}},
        // Bodies that are no JSON object.
        {"empty body", "", kOn, true, unstored, unchanged, true, kOn, {}, {{kError, kParseFail}}},
        {"not json", "pluginName=quorvane", kOn, true, unstored, unchanged, true, kOn, {},
         {{kError, kParseFail}}},
        {"truncated json", WithSwitch(R"("0")").substr(0, 30), kOn, true, unstored, unchanged,
         true, kOn, {}, {{kError, kParseFail}}},
        {"root as an array", "[" + WithSwitch(R"("0")") + "]", kOn, true, unstored, unchanged,
         true, kOn, {}, {{kError, kParseFail}}},
        {"base64 of a valid body", zyn::CAlgorithmUtil::toBase64(WithSwitch(R"("0")")), kOn, true,
         unstored, unchanged, true, kOn, {}, {{kError, kParseFail}}},
        {"nested beyond the reader's limit", DeeplyNested(), kOff, true, unstored, unchanged,
         false, kOff, {}, {{kError, kParseFail}}},
        // The worker cannot follow; the switch keeps the server's wish.
        {"enable without a loaded driver", WithSwitch(R"("1")"), kOff, false,
         R"({"sec_guard_enabled":"1"})", "", true, kOff, {}, {{kError, kEnableFail}}},
        {"disable without a loaded driver", WithSwitch(R"("0")"), kOn, false,
         R"({"sec_guard_enabled":"0"})", "", false, kOn, {}, {{kError, kDisableFail}}},
        {"enable after removal", WithSwitch(R"("1")"), SELF_GUARD_STATE_REMOVED, true,
         R"({"sec_guard_enabled":"1"})", "", true, SELF_GUARD_STATE_REMOVED, {},
         {{kError, kEnableFail}}},
    };
}

void ExpectOutcome(sgtest::HandlerScene& scene, const ConfigCase& configCase)
{
    EXPECT_EQ(scene.Config().GetSelfGuardConfig(), configCase.config);
    EXPECT_EQ(scene.Config().GetSelfGuardConfigMd5(), configCase.digest);
    EXPECT_EQ(GetSelfGuardSwitch(), configCase.switchAfter);
    EXPECT_EQ(GetSelfGuardState(), configCase.stateAfter);
    EXPECT_EQ(scene.StatusCommands(), configCase.statusCommands);
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), configCase.logged);
}

sgtest::HandlerScene::Options SceneFor(const ConfigCase& configCase)
{
    sgtest::HandlerScene::Options options;
    options.driverLoaded = configCase.driverLoaded;
    options.state = configCase.start;
    options.serverSwitch = StartSwitch(configCase);
    return options;
}

TEST(PluginClientConfigMsgHandler, BodyStoresTheDriverConfigAndSwitchesProtection)
{
    static_assert(noexcept(std::declval<CPluginClientConfigMsgHandler&>().handler(
        std::declval<const std::string&>())));
    CPluginClientConfigMsgHandler handler;
    for (const ConfigCase& configCase : ConfigCases()) {
        SCOPED_TRACE(configCase.name);
        sgtest::HandlerScene scene(SceneFor(configCase));
        scene.Config().SetSelfGuardConfig(kUnstoredConfig, kUnstoredDigest);
        handler.handler(configCase.body);
        ExpectOutcome(scene, configCase);
    }
}

TEST(PluginClientConfigMsgHandler, WithoutWorkerTheMessageIsDroppedSilently)
{
    sgtest::HandlerScene::Options options;
    options.worker = false;
    sgtest::HandlerScene scene(options);
    scene.Config().SetSelfGuardConfig(kUnstoredConfig, kUnstoredDigest);
    CPluginClientConfigMsgHandler handler;
    for (const std::string& body : {WithSwitch(R"("0")"), std::string("not json")}) {
        handler.handler(body);
    }
    EXPECT_EQ(scene.Config().GetSelfGuardConfig(), kUnstoredConfig);
    EXPECT_TRUE(GetSelfGuardSwitch());
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_TRUE(scene.StatusCommands().empty());
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
}

TEST(PluginClientConfigMsgHandlerThreads, SwitchArrivesOnTheDeliveryThread)
{
    sgtest::HandlerScene scene;
    CPluginClientConfigMsgHandler handler;
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_TRUE(channel->AddProtocolHandler(kPluginClientConfigMsg, &handler));
    channel->Deliver(kPluginClientConfigMsg, WithSwitch(R"("0")"));
    channel->Deliver(kPluginClientConfigMsg, WithSwitch(R"("1")"));
    const bool idle = channel->WaitIdle(sgtest::kDeliveryTimeoutMs);
    channel->RemoveProtocolHandler(kPluginClientConfigMsg, &handler);
    ASSERT_TRUE(idle);
    EXPECT_EQ(scene.StatusCommands(), (std::vector<unsigned long>{0, 1}));
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_TRUE(GetSelfGuardSwitch());
    EXPECT_EQ(scene.Config().GetSelfGuardConfig(), R"({"sec_guard_enabled":"1"})");
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
}

}  // namespace
