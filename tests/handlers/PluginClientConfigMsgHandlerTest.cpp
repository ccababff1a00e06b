/*
 * Checks how a configuration message for the driver plugin is stored and how its sec_guard_enabled
 * item turns protection on or off. Apart from the last test, bodies go through Handle on the
 * test's own thread; then the configuration store, the server switch, the protection state, the
 * driver's status commands and the logged lines are compared. The store is filled with sentinels
 * beforehand, so both a missing and an unwanted write show. The last test sends two messages
 * through the channel to check delivery and order.
 */
#include "handlers/PluginClientConfigMsgHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "state/SelfGuardState.h"

namespace {

constexpr char kLogSource[] = "PluginClientConfigMsgHandler";
constexpr char kParseFail[] = "pase T_MSG_PLUGIN_CLIENT_CONFIG message fail";
constexpr char kNoSwitch[] = "T_MSG_PLUGIN_CLIENT_CONFIG has no string item sec_guard_enabled";
constexpr char kEnableFail[] =
    "enable self guard driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";
constexpr char kDisableFail[] =
    "disable driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr int kInfo = zyn::ZYN_LOG_INFO;

// What the configuration store holds before each message, so an untouched store shows.
constexpr char kUnstoredConfig[] = "configuration before the message";
constexpr char kUnstoredDigest[] = "digest before the message";

constexpr SELF_GUARD_STATE kOn = SELF_GUARD_STATE_ON;
constexpr SELF_GUARD_STATE kOff = SELF_GUARD_STATE_OFF;

// A message for the driver plugin with `config` as raw JSON, and more top-level members.
std::string ForDriver(const std::string& config, const std::string& more = "")
{
    // The text in more goes in verbatim ahead of config, so a non-empty value must end with its
    // own comma.
    return R"({"pluginName":"quorvane",)" + more + R"("config":)" + config + "}";
}

// The value is raw JSON: a 0 in quotes is a usable switch, a bare 0 is stored but switches
// nothing.
std::string WithSwitch(const std::string& value)
{
    return ForDriver(R"({"sec_guard_enabled":)" + value + "}");
}

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNested()
{
    return ForDriver(R"({"sec_guard_enabled":"1","deep":)" +
                     sgtest::NestedArrays(sgtest::kBeyondReaderDepth) + "}");
}

// One message handled in a fresh scene whose store holds the unstored sentinels.
void Handle(sgtest::HandlerScene& scene, const std::string& body)
{
    // The sentinels are written on each call, so when one scene handles several bodies, the store
    // shows the effect of the last one.
    scene.Config().SetSelfGuardConfig(kUnstoredConfig, kUnstoredDigest);
    // The handler is called directly and not through the channel, so there is no delivery to wait
    // for before the checks.
    CPluginClientConfigMsgHandler().handler(body);
}

void ExpectStored(const sgtest::HandlerScene& scene, const std::string& config,
                  const std::string& digest)
{
    EXPECT_EQ(scene.Config().GetSelfGuardConfig(), config);
    EXPECT_EQ(scene.Config().GetSelfGuardConfigMd5(), digest);
}

// The server's switch and the protection state after the message, and the status commands the
// driver received.
void ExpectProtection(sgtest::HandlerScene& scene, bool serverSwitch, SELF_GUARD_STATE state,
                      const std::vector<unsigned long>& statusCommands)
{
    // The switch holds what the server asked for, the state what protection is in. They differ
    // when the driver could not follow, so they are checked apart.
    EXPECT_EQ(GetSelfGuardSwitch(), serverSwitch);
    EXPECT_EQ(GetSelfGuardState(), state);
    EXPECT_EQ(scene.StatusCommands(), statusCommands);
}

sgtest::HandlerScene::Options Starting(SELF_GUARD_STATE state, bool serverSwitch,
                                       bool driverLoaded = true)
{
    sgtest::HandlerScene::Options options = sgtest::StartingIn(state);
    options.serverSwitch = serverSwitch;
    options.driverLoaded = driverLoaded;
    return options;
}

TEST(PluginClientConfigMsgHandler, SwitchValueTurnsProtectionOnOrOff)
{
    // The operand is not evaluated. It pins that handler is declared noexcept, so an exception
    // from jsoncpp's reader has to be caught inside it.
    static_assert(noexcept(std::declval<CPluginClientConfigMsgHandler&>().handler(
        std::declval<const std::string&>())));
    // The text is read as a leading number, and anything but 0 switches on: 1abc gives 1 and -1
    // stays -1, while on and the empty text hold no number and give 0.
    struct {
        const char* name;
        const char* value;
        bool on;
    } const cases[] = {
        {"0 switches off", R"("0")", false},
        {"1 switches on", R"("1")", true},
        {"2 switches on", R"("2")", true},
        {"a negative number switches on", R"("-1")", true},
        {"a leading number decides", R"("1abc")", true},
        {"text without a number reads as 0", R"("on")", false},
        {"an empty text reads as 0", R"("")", false},
    };
    for (const auto& switchCase : cases) {
        SCOPED_TRACE(switchCase.name);
        // Protection starts opposite to what the message asks, so the change shows.
        sgtest::HandlerScene scene(Starting(switchCase.on ? kOff : kOn, !switchCase.on));
        Handle(scene, WithSwitch(switchCase.value));
        ExpectStored(scene, std::string(R"({"sec_guard_enabled":)") + switchCase.value + "}", "");
        // Exactly one status command is expected, 1 for on or 0 for off; a repeated command would
        // fail the comparison too.
        ExpectProtection(scene, switchCase.on, switchCase.on ? kOn : kOff,
                         {switchCase.on ? 1ul : 0ul});
        EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
    }
}

TEST(PluginClientConfigMsgHandler, StoreReceivesTheOneLineTextOrTheDigest)
{
    // The stored text is the config object written anew, not a slice of the message: keys come out
    // sorted, spaces and line breaks go, and the two UTF-8 bytes of the accented letter become one
    // escape.
    const std::string spread =
        "{ \"z\" : 1.5,\n \"sec_guard_enabled\" : \"0\",\n \"a\" : { \"b\" : [ true, null, "
        "\"\xc3\xa9\" ] }, \"e\" : {} }";
    const std::string commented =
        "/* plugin configuration */\n{\"pluginName\": \"quorvane\", // the driver\n"
        "\"config\": {\"sec_guard_enabled\": \"0\" /* off */}}";
    const std::string off = R"({"sec_guard_enabled":"0"})";
    // A configMd5 string replaces the text even when it is empty, which leaves both stored fields
    // empty. A configMd5 of another type is ignored and the text is stored.
    struct {
        const char* name;
        std::string body;
        std::string config;
        std::string digest;
    } const cases[] = {
        {"compact text", WithSwitch(R"("0")"), off, ""},
        {"one line in jsoncpp's order", ForDriver(spread),
         R"({"a":{"b":[true,null,"\u00e9"]},"e":{},"sec_guard_enabled":"0","z":1.5})", ""},
        {"comments in the json", commented, off, ""},
        {"a digest replaces the text", ForDriver(off, R"("configMd5":"9e107d9d372bb682",)"), "",
         "9e107d9d372bb682"},
        {"an empty digest", ForDriver(off, R"("configMd5":"",)"), "", ""},
        {"a digest that is no string is not one", ForDriver(off, R"("configMd5":7,)"), off, ""},
    };
    for (const auto& storeCase : cases) {
        SCOPED_TRACE(storeCase.name);
        sgtest::HandlerScene scene;
        Handle(scene, storeCase.body);
        ExpectStored(scene, storeCase.config, storeCase.digest);
        // The bodies all carry the switch 0, so the digest rows also show that the switch is
        // obeyed when the text itself is not stored.
        ExpectProtection(scene, false, kOff, {0});
        EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
    }
}

TEST(PluginClientConfigMsgHandler, OtherPluginsAndMalformedBodiesChangeNothing)
{
    const std::string off = R"({"sec_guard_enabled":"0"})";
    // JSON that is not for this plugin, or has no config object, is passed over silently; a body
    // that does not parse to an object logs the parse failure. The truncated row keeps 30
    // characters and so ends inside the config key.
    struct {
        const char* name;
        std::string body;
        // The line the body logs, if any.
        const char* logged;
    } const cases[] = {
        {"another plugin", R"({"pluginName":"vexscan","config":)" + off + "}", nullptr},
        {"the plugin name in another case", R"({"pluginName":"Quorvane","config":)" + off + "}",
         nullptr},
        {"no plugin name", R"({"config":)" + off + "}", nullptr},
        {"the plugin name as a number", R"({"pluginName":7,"config":)" + off + "}", nullptr},
        {"the plugin name as an array", R"({"pluginName":["quorvane"],"config":)" + off + "}",
         nullptr},
        {"no config", R"({"pluginName":"quorvane","sec_guard_enabled":"0"})", nullptr},
        {"the config as a string", ForDriver(R"("{\"sec_guard_enabled\":\"0\"}")"), nullptr},
        {"the config as an array", ForDriver("[" + off + "]"), nullptr},
        {"the config null", ForDriver("null"), nullptr},
        {"empty body", "", kParseFail},
        {"not json", "pluginName=quorvane", kParseFail},
        {"truncated json", WithSwitch(R"("0")").substr(0, 30), kParseFail},
        {"root as an array", "[" + WithSwitch(R"("0")") + "]", kParseFail},
        {"base64 of a valid body", zyn::CAlgorithmUtil::toBase64(WithSwitch(R"("0")")), kParseFail},
        {"nested beyond the reader's limit", DeeplyNested(), kParseFail},
    };
    for (const auto& ignoredCase : cases) {
        SCOPED_TRACE(ignoredCase.name);
        sgtest::HandlerScene scene;
        Handle(scene, ignoredCase.body);
        // The sentinels must survive, switch and state must stay on as the scene set them, and no
        // status command may have gone out.
        ExpectStored(scene, kUnstoredConfig, kUnstoredDigest);
        ExpectProtection(scene, true, kOn, {});
        const sgtest::LogLines expected = ignoredCase.logged != nullptr
                                              ? sgtest::LogLines{{kError, ignoredCase.logged}}
                                              : sgtest::LogLines{};
        EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), expected);
    }
}

// The config is stored whether or not its switch item is usable. A number, a boolean, null or no
// item leaves the new text in the store, protection as it was and one error line. An item beside
// the config instead of inside it does not count.
TEST(PluginClientConfigMsgHandler, UnusableSwitchItemIsStoredButSwitchesNothing)
{
    struct {
        const char* name;
        std::string body;
        std::string config;
    } const cases[] = {
        {"the switch as a number", WithSwitch("0"), R"({"sec_guard_enabled":0})"},
        {"the switch as a boolean", WithSwitch("false"), R"({"sec_guard_enabled":false})"},
        {"the switch null", WithSwitch("null"), R"({"sec_guard_enabled":null})"},
        {"no switch", ForDriver(R"({"other":"0"})"), R"({"other":"0"})"},
        {"the switch beside the config", ForDriver("{}", R"("sec_guard_enabled":"0",)"), "{}"},
    };
    for (const auto& unusableCase : cases) {
        SCOPED_TRACE(unusableCase.name);
        sgtest::HandlerScene scene;
        Handle(scene, unusableCase.body);
        ExpectStored(scene, unusableCase.config, "");
        ExpectProtection(scene, true, kOn, {});
        EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource),
                  (sgtest::LogLines{{kError, kNoSwitch}}));
    }
}

// The switch records the server's wish even when the driver cannot follow it. An installed
// driver that does not follow is a fault; with none installed there is nothing to switch yet,
// and the install obeys the switch.
TEST(PluginClientConfigMsgHandler, SwitchKeepsTheServersWishWhenTheWorkerFails)
{
    // The log level follows the starting state: on or off without a loaded driver is an error,
    // while a removed or not yet installed driver gives the same text as information.
    struct {
        const char* name;
        const char* value;
        SELF_GUARD_STATE state;
        bool driverLoaded;
        const char* logged;
        int level;
    } const cases[] = {
        {"enable without a loaded driver", R"("1")", kOff, false, kEnableFail, kError},
        {"disable without a loaded driver", R"("0")", kOn, false, kDisableFail, kError},
        {"enable after removal", R"("1")", SELF_GUARD_STATE_REMOVED, true, kEnableFail, kInfo},
        {"enable before the first install", R"("1")", SELF_GUARD_STATE_OLD_REMOVED, false,
         kEnableFail, kInfo},
        {"disable before the first install", R"("0")", SELF_GUARD_STATE_OLD_REMOVED, false,
         kDisableFail, kInfo},
    };
    for (const auto& failCase : cases) {
        SCOPED_TRACE(failCase.name);
        // This compares addresses, which works because the table rows point at the same constant
        // array.
        const bool on = failCase.logged == kEnableFail;
        // The switch starts opposite to the request, so the check below shows that the message
        // changed it.
        sgtest::HandlerScene scene(Starting(failCase.state, !on, failCase.driverLoaded));
        Handle(scene, WithSwitch(failCase.value));
        ExpectStored(scene, std::string(R"({"sec_guard_enabled":)") + failCase.value + "}", "");
        // The switch takes the requested value, but the state stays where it started and no status
        // command is recorded.
        ExpectProtection(scene, on, failCase.state, {});
        EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource),
                  (sgtest::LogLines{{failCase.level, failCase.logged}}));
    }
}

TEST(PluginClientConfigMsgHandler, WithoutWorkerTheMessageIsDroppedSilently)
{
    // Without a worker even a body that is not JSON logs nothing here, so the missing worker has
    // to be noticed before a parse failure is reported.
    sgtest::HandlerScene scene(sgtest::WithoutWorker());
    for (const std::string& body : {WithSwitch(R"("0")"), std::string("not json")}) {
        Handle(scene, body);
    }
    ExpectStored(scene, kUnstoredConfig, kUnstoredDigest);
    ExpectProtection(scene, true, kOn, {});
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
}

TEST(PluginClientConfigMsgHandlerThreads, SwitchArrivesOnTheDeliveryThread)
{
    sgtest::HandlerScene scene;
    CPluginClientConfigMsgHandler handler;
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_TRUE(channel->AddProtocolHandler(kPluginClientConfigMsg, &handler));
    channel->Deliver(kPluginClientConfigMsg, WithSwitch(R"("0")"));
    // Off and then on brings the state back to where it started, so the pair of status commands is
    // what shows that both messages were handled, and in order.
    channel->Deliver(kPluginClientConfigMsg, WithSwitch(R"("1")"));
    const bool idle = channel->WaitIdle(sgtest::kDeliveryTimeoutMs);
    // The handler is unregistered before the assertion can return, because the channel was given
    // the address of a local object.
    channel->RemoveProtocolHandler(kPluginClientConfigMsg, &handler);
    ASSERT_TRUE(idle);
    EXPECT_EQ(scene.StatusCommands(), (std::vector<unsigned long>{0, 1}));
    EXPECT_EQ(GetSelfGuardState(), kOn);
    EXPECT_TRUE(GetSelfGuardSwitch());
    EXPECT_EQ(scene.Config().GetSelfGuardConfig(), R"({"sec_guard_enabled":"1"})");
    EXPECT_TRUE(sgtest::LinesFrom(scene.Log(), kLogSource).empty());
}

}  // namespace
