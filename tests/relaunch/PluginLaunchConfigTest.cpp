/*
 * Pins down how the launch list is parsed from JSON text, how single members are read from a JSON
 * object, and which plugin names may be used for a counter. Apart from the field and order test,
 * the tests walk a table or list and put the current input in a SCOPED_TRACE, so a failure names
 * its row. The member readers get an out-parameter preset to a sentinel, which shows whether a
 * refused read touched the caller's value. The parser is judged by its result and by what it logs,
 * since a bad text and an empty list both come back as an empty vector.
 */
#include "relaunch/PluginLaunchConfig.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "LogMessage.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";
constexpr char kParseFailLog[] = "pase launch plugin config fail";
// No integer row expects this value, so finding it after a refused read proves that nothing was
// written, not even 0.
constexpr int kUnwrittenCount = -12345;
constexpr char kUnwrittenText[] = "unwritten";

// The root may be something other than an object: jsoncpp's default settings accept a bare 3, a
// string or an array, which the test for missing members relies on. A parse error fails the test
// without stopping it.
Json::Value ParseObject(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

// Flattens the list into one string, so a single comparison covers the number of entries, their
// order and the three fields. An entry with an empty path and count 0 shows as "quorvane||0;".
std::string Describe(const std::vector<LaunchPluginInfo>& plugins)
{
    std::string text;
    for (const LaunchPluginInfo& plugin : plugins) {
        text += plugin.pluginName + "|" + plugin.path + "|" + std::to_string(plugin.count) + ";";
    }
    return text;
}

// No entry is dropped or merged: a repeated name stays two entries, and an empty path, a count of
// 0 or a count of -1 is passed on as it is. Unknown members are ignored, and the order of members
// inside an entry does not matter.
TEST(ParsePluginLaunchConfig, EntriesKeepTheirFieldsAndArrayOrder)
{
    const std::string text = R"({
        "plugins": [
            {"pluginName": "vexscan", "path": "plugins/vexscan/bin/vexscan", "count": 3},
            {"pluginName": "quorvane", "path": "", "count": 0, "extra": true},
            {"pluginName": "vexscan", "path": "again", "count": -1},
            {"count": 2147483647, "path": "p", "pluginName": "max"}
        ],
        "other": 1
    })";
    EXPECT_EQ(Describe(ParsePluginLaunchConfig(text)),
              "vexscan|plugins/vexscan/bin/vexscan|3;quorvane||0;vexscan|again|-1;"
              "max|p|2147483647;");
}

TEST(ParsePluginLaunchConfig, OnlyTextThatIsNoJsonObjectIsLogged)
{
    struct ParseCase {
        const char* name;
        std::string text;
        bool logged;
    };
    // Text that cannot be parsed, or whose root is not an object, is logged; empty text and an
    // object without a usable "plugins" array stay silent. jsoncpp reports nesting beyond its
    // stack limit by throwing, so that row also requires that no exception reaches the caller.
    const ParseCase cases[] = {
        {"empty text", "", false},
        {"not json", "plugins=vexscan", true},
        {"root is an array", R"([{"pluginName":"vexscan","path":"p","count":1}])", true},
        {"root is a string", R"("plugins")", true},
        {"nested beyond the parser's limit", std::string(5000, '[') + std::string(5000, ']'), true},
        {"no plugins", R"({"plugin":[]})", false},
        {"plugins is an object", R"({"plugins":{"pluginName":"vexscan","path":"p","count":1}})",
         false},
        {"plugins is empty", R"({"plugins":[]})", false},
    };
    for (const ParseCase& parse : cases) {
        SCOPED_TRACE(parse.name);
        zyn::CLogCapture log;
        EXPECT_TRUE(ParsePluginLaunchConfig(parse.text).empty());
        EXPECT_EQ(log.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kParseFailLog), parse.logged);
        // HasLine() alone would accept further lines; the count demands exactly one record, or
        // none.
        EXPECT_EQ(log.Records().size(), parse.logged ? 1U : 0U);
    }
}

TEST(GetIntFromJson, OnlyIntegersThatFitAnIntAreTaken)
{
    struct IntCase {
        const char* member;
        bool taken;
        int expected;
    };
    // The JSON type counts as well as the value. 3.0 and 3e0 are whole numbers but parse as reals,
    // and jsoncpp's isInt() would accept them, so that check alone does not satisfy this table.
    // 4294967296 is 2^32 and would become 0 if it were cut to 32 bits. The smallest int is written
    // as -2147483647 - 1 because 2147483648 does not fit an int before the minus is applied.
    const IntCase cases[] = {
        {"3", true, 3},
        {"-3", true, -3},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"4294967296", false, 0},
        {"3.0", false, 0},
        {"3e0", false, 0},
        {"3.5", false, 0},
        {R"("3")", false, 0},
        {"true", false, 0},
        {"null", false, 0},
        {"[3]", false, 0},
        {R"({"count":3})", false, 0},
    };
    for (const IntCase& intCase : cases) {
        SCOPED_TRACE(intCase.member);
        // The row's text goes in raw, so its quotes decide the type: 3 gives {"count":3}, while
        // "3" gives {"count":"3"}.
        const Json::Value object = ParseObject(std::string(R"({"count":)") + intCase.member + "}");
        int out = kUnwrittenCount;
        EXPECT_EQ(GetIntFromJson(object, "count", out), intCase.taken);
        EXPECT_EQ(out, intCase.taken ? intCase.expected : kUnwrittenCount);
    }
}

TEST(GetStringFromJson, OnlyStringsAreTaken)
{
    struct StringCase {
        const char* member;
        bool taken;
        std::string expected;
    };
    // An empty string is a value and replaces the sentinel. The explicit length 3 keeps the byte
    // behind the embedded NUL. The refused 7 and null would pass through jsoncpp's asString() as
    // "7" and "", so the type has to be checked before converting.
    const StringCase cases[] = {
        {R"("bin/vexscan")", true, "bin/vexscan"},
        {R"("")", true, ""},
        {R"("a\u0000b")", true, std::string("a\0b", 3)},
        {"7", false, ""},
        {"null", false, ""},
        {R"(["bin"])", false, ""},
    };
    for (const StringCase& stringCase : cases) {
        SCOPED_TRACE(stringCase.member);
        const Json::Value object =
            ParseObject(std::string(R"({"path":)") + stringCase.member + "}");
        std::string out = kUnwrittenText;
        EXPECT_EQ(GetStringFromJson(object, "path", out), stringCase.taken);
        EXPECT_EQ(out, stringCase.taken ? stringCase.expected : kUnwrittenText);
    }
}

TEST(GetIntFromJson, MissingMemberOrNoObjectIsNotTaken)
{
    // Looking up a name in an array, number or string is an error in jsoncpp, so the readers have
    // to check for an object first. The default-constructed value is null, which is no object
    // either.
    const Json::Value values[] = {ParseObject("{}"), ParseObject("[1]"), ParseObject("3"),
                                  ParseObject(R"("count")"), Json::Value()};
    for (const Json::Value& value : values) {
        SCOPED_TRACE(value.toStyledString());
        int count = kUnwrittenCount;
        std::string text = kUnwrittenText;
        EXPECT_FALSE(GetIntFromJson(value, "count", count));
        EXPECT_FALSE(GetStringFromJson(value, "count", text));
        EXPECT_EQ(count, kUnwrittenCount);
        EXPECT_EQ(text, kUnwrittenText);
    }
}

TEST(IsPluginCounterName, NamesThatWouldLeaveOrClobberTheirFileAreRefused)
{
    struct NameCase {
        std::string name;
        bool accepted;
    };
    // A plugin's count lives in a file of that name in the client directory, beside files such as
    // plugin_launch_config and shutdown. A name therefore has to be one path component and must
    // not equal a reserved one. The match is on the whole name, so "sp" is refused and "sp.old"
    // accepted. The 9-byte name holds a NUL and would shrink to "vexscan" as a C string.
    const NameCase cases[] = {
        {"vexscan", true},
        {"quorvane", true},
        {"..vexscan", true},
        {"plugin_launch_switch.bak", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/vexscan", false},
        {"vexscan/", false},
        {std::string("vexscan\0x", 9), false},
        {"plugin_launch_switch", false},
        {"plugin_launch_config", false},
        {"total_plugin_launch_count", false},
        {"plugin_runtime.data", false},
        {"shutdown", false},
        {"sp", false},
        {"sp.old", true},
    };
    for (const NameCase& nameCase : cases) {
        SCOPED_TRACE(nameCase.name);
        EXPECT_EQ(IsPluginCounterName(nameCase.name), nameCase.accepted);
    }
}

}  // namespace
