/*
 * Checks what the message with a new plugin list does to the client directory. Each case prepares
 * a directory with an old list and counters, hands one body to the handler, and compares the
 * files, the loaded names and the log. A body with at least one valid entry replaces the stored
 * list and deletes the counters of the valid plugins it names; any other body leaves everything as
 * it was. The table calls the handler directly, and a second test sends the first case through the
 * message channel and its delivery thread.
 */
#include "relaunch/LaunchPluginAfterRebootMsgHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "AlgorithmUtil.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "RelaunchFixture.h"
#include "common/Fixture.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"
#include "relaunch/ScrambledFile.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";
constexpr char kParseFailLog[] = "pase launch plugin config fail";
constexpr char kConfigFile[] = "plugin_launch_config";
constexpr char kDailyFile[] = "total_plugin_launch_count";
constexpr char kShutdownFile[] = "shutdown";
constexpr unsigned int kDeliveryTimeoutMs = 5000;

// Its plugin is in none of the counters or new bodies, so loading "old" proves that the stored
// list was not replaced.
constexpr char kOldList[] = R"({"plugins":[{"pluginName":"old","path":"bin/old","count":1}]})";
constexpr char kQuorvane[] = R"({"pluginName":"quorvane","path":"bin/Braxell","count":3})";
constexpr char kVexscan[] = R"({"pluginName":"vexscan","path":"plugins/vexscan","count":5})";
// Counters present before each message, and the value each holds.
const std::vector<std::string> kCountedPlugins = {"quorvane", "vexscan", "gridcheck"};
// Differs from the daily count, so a value written to the wrong file shows.
constexpr int kOldCount = 2;
constexpr int kOldDailyCount = 4;

std::string List(const std::string& entries)
{
    return R"({"plugins":[)" + entries + "]}";
}

// One entry with one field given as raw JSON, the others valid.
std::string Entry(const std::string& name, const std::string& path, const std::string& count)
{
    // The arguments go in unquoted, so a caller passes the quotes of a string itself and can just
    // as well pass 7, null or an array.
    return R"({"pluginName":)" + name + R"(,"path":)" + path + R"(,"count":)" + count + "}";
}

std::string EntryNamed(const std::string& name)
{
    return Entry(name, R"("bin/x")", "3");
}

// The client directory as a message finds it: an old list, three counters, the daily counter
// and the orderly-shutdown marker.
void PrepareClientDir(const sgtest::ClientDir& client)
{
    // Stored scrambled as the module would store it; a plain text would fail to load and look like
    // a refused list.
    sgtest::WriteScrambled(client / kConfigFile, kOldList);
    for (const std::string& plugin : kCountedPlugins) {
        // A failed ASSERT leaves only this helper, not the calling test, though it still marks the
        // test as failed.
        ASSERT_TRUE(WriteIntToFile(client / plugin, kOldCount));
    }
    ASSERT_TRUE(WriteIntToFile(client / kDailyFile, kOldDailyCount));
    sgtest::WriteFile(client / kShutdownFile, "orderly");
}

std::vector<std::string> LoadedNames()
{
    std::vector<std::string> names;
    // A fresh object for each call, so the names come from the stored file and not from anything
    // an earlier object might hold.
    for (const LaunchPluginInfo& plugin : CLaunchPluginAfterRebootConfig().LoadConfig()) {
        names.push_back(plugin.pluginName);
    }
    return names;
}

struct BodyCase {
    const char* name;
    std::string body;
    // Names loaded after the message; empty: the message was refused and the old list stays.
    std::vector<std::string> loaded;
    // Counters the message deleted; the others keep their value.
    std::vector<std::string> reset;
    // Set for text that does not parse to a JSON object. An empty body, and an object with missing
    // or wrong fields, are refused without a line.
    bool parseFailLogged;
};

std::vector<BodyCase> BodyCases()
{
    // This case has to stay first, because the thread test takes the front of the table.
    const std::string valid = List(std::string(kQuorvane) + "," + kVexscan);
    // Validity is judged entry by entry: one good entry carries the body, and bad ones beside it
    // are skipped. Types are strict, so "3", 3.0 and true are no counts, though -1 is. 4294967296
    // is 2^32, which would shrink to 0 in 32 bits, and is refused instead. The truncated body
    // lacks its last two characters, the closing "]}". Duplicates are loaded twice, while their
    // shared counter is deleted once without an error.
    return {
        {"valid list", valid, {"quorvane", "vexscan"}, {"quorvane", "vexscan"}, false},
        {"comments in the json",
         "/* relaunch list */\n{\"plugins\": [ // the driver first\n" + std::string(kQuorvane) +
             "]}",
         {"quorvane"},
         {"quorvane"},
         false},
        {"other plugins only", List(EntryNamed(R"("newcomer")")), {"newcomer"}, {}, false},
        {"one valid, one without count",
         List(std::string(kQuorvane) + R"(,{"pluginName":"vexscan","path":"p"})"),
         {"quorvane"},
         {"quorvane"},
         false},
        {"one valid, one with a refused name",
         List(std::string(kQuorvane) + "," + EntryNamed(R"("../gridcheck")")),
         {"quorvane"},
         {"quorvane"},
         false},
        {"duplicate entries",
         List(std::string(kVexscan) + "," + kVexscan),
         {"vexscan", "vexscan"},
         {"vexscan"},
         false},
        {"negative count",
         List(Entry(R"("vexscan")", R"("p")", "-1")),
         {"vexscan"},
         {"vexscan"},
         false},
        // Each field missing or of the wrong type, in every entry.
        {"no count", List(R"({"pluginName":"vexscan","path":"p"})"), {}, {}, false},
        {"no pluginName", List(R"({"path":"p","count":3})"), {}, {}, false},
        {"no path", List(R"({"pluginName":"vexscan","count":3})"), {}, {}, false},
        {"count as a string", List(Entry(R"("vexscan")", R"("p")", R"("3")")), {}, {}, false},
        {"count with a fraction", List(Entry(R"("vexscan")", R"("p")", "3.0")), {}, {}, false},
        {"count beyond int", List(Entry(R"("vexscan")", R"("p")", "4294967296")), {}, {}, false},
        {"count as a bool", List(Entry(R"("vexscan")", R"("p")", "true")), {}, {}, false},
        {"pluginName as a number", List(Entry("7", R"("p")", "3")), {}, {}, false},
        {"pluginName null", List(Entry("null", R"("p")", "3")), {}, {}, false},
        {"path as a number", List(Entry(R"("vexscan")", "7", "3")), {}, {}, false},
        {"path as an array", List(Entry(R"("vexscan")", R"(["p"])", "3")), {}, {}, false},
        {"entry as a string", List(R"("vexscan")"), {}, {}, false},
        {"entry as an array", List(R"(["vexscan","p",3])"), {}, {}, false},
        {"plugins as an object", R"({"plugins":)" + std::string(kVexscan) + "}", {}, {}, false},
        {"plugins as a string", R"({"plugins":"vexscan"})", {}, {}, false},
        {"no plugins", R"({"plugin":[)" + std::string(kVexscan) + "]}", {}, {}, false},
        // Names that would leave the client directory or clobber a file of the relaunch.
        {"name climbing up", List(EntryNamed(R"("../vexscan")")), {}, {}, false},
        {"name with a slash", List(EntryNamed(R"("sub/vexscan")")), {}, {}, false},
        {"name dot", List(EntryNamed(R"(".")")), {}, {}, false},
        {"name dot dot", List(EntryNamed(R"("..")")), {}, {}, false},
        {"empty name", List(EntryNamed(R"("")")), {}, {}, false},
        {"name with a NUL", List(EntryNamed(R"("vexscan\u0000x")")), {}, {}, false},
        {"name of the shutdown marker", List(EntryNamed(R"("shutdown")")), {}, {}, false},
        {"name of the daily counter",
         List(EntryNamed(R"("total_plugin_launch_count")")),
         {},
         {},
         false},
        // Bodies that are no JSON object.
        {"empty body", "", {}, {}, false},
        {"not json", "plugins=vexscan", {}, {}, true},
        {"truncated json", valid.substr(0, valid.size() - 2), {}, {}, true},
        {"root as an array", "[" + std::string(kVexscan) + "]", {}, {}, true},
        // The body is the list itself; Base64 is not decoded.
        {"base64 of a valid list", zyn::CAlgorithmUtil::toBase64(valid), {}, {}, true},
        {"base64 that does not decode", "eyJwbHVnaW5zIjpb!!", {}, {}, true},
    };
}

void ExpectOutcome(const sgtest::ClientDir& client, const BodyCase& bodyCase,
                   const zyn::CLogCapture& log)
{
    // An accepted body loads at least one name, so an empty list of names marks a refusal.
    const bool accepted = !bodyCase.loaded.empty();
    // The body is kept whole, with its comments and skipped entries; the filtering happens again
    // on each load.
    EXPECT_EQ(sgtest::ReadUnscrambled(client / kConfigFile), accepted ? bodyCase.body : kOldList);
    EXPECT_EQ(LoadedNames(), accepted ? bodyCase.loaded : std::vector<std::string>{"old"});
    for (const std::string& plugin : kCountedPlugins) {
        const bool reset =
            std::find(bodyCase.reset.begin(), bodyCase.reset.end(), plugin) != bodyCase.reset.end();
        // Checked beside the value, since a missing file reads as 0 and so would a file holding 0.
        EXPECT_EQ(sgtest::Exists(client / plugin), !reset) << plugin;
        EXPECT_EQ(ReadIntFromFile(client / plugin), reset ? 0 : kOldCount) << plugin;
    }
    // Whatever the body, the daily counter and the shutdown marker stay: a new list resets plugin
    // counters only.
    EXPECT_EQ(ReadIntFromFile(client / kDailyFile), kOldDailyCount);
    EXPECT_EQ(sgtest::ReadFile(client / kShutdownFile), "orderly");
    const sgtest::LogLines expected = bodyCase.parseFailLogged
                                          ? sgtest::LogLines{{zyn::ZYN_LOG_ERROR, kParseFailLog}}
                                          : sgtest::LogLines{};
    EXPECT_EQ(sgtest::LinesFrom(log, kLogSource), expected);
}

TEST(LaunchPluginAfterRebootMsgHandler, BodyReplacesTheListAndResetsItsCountersOrChangesNothing)
{
    // Fails the build if handler loses its noexcept. The bodies come from outside, so no parse
    // error may leave it as an exception.
    static_assert(noexcept(std::declval<CLaunchPluginAfterRebootMsgHandler&>().handler(
        std::declval<const std::string&>())));
    // One handler serves all cases, each with a new directory, so it must not hold on to a path or
    // a list from an earlier message.
    CLaunchPluginAfterRebootMsgHandler handler;
    for (const BodyCase& bodyCase : BodyCases()) {
        SCOPED_TRACE(bodyCase.name);
        sgtest::ClientDir client;
        PrepareClientDir(client);
        // Starts after the preparation, so only lines from handling the message are compared.
        zyn::CLogCapture log;
        handler.handler(bodyCase.body);
        ExpectOutcome(client, bodyCase, log);
    }
}

TEST(LaunchPluginAfterRebootMsgHandlerThreads, ListArrivesOnTheDeliveryThread)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_NE(channel, nullptr);
    sgtest::ClientDir client;
    PrepareClientDir(client);
    // A copy, because the vector returned by BodyCases ends with this statement.
    const BodyCase bodyCase = BodyCases().front();
    CLaunchPluginAfterRebootMsgHandler handler;
    ASSERT_TRUE(channel->AddProtocolHandler(kResetPluginLaunchCountMsg, &handler));
    zyn::CLogCapture log;
    channel->Deliver(kResetPluginLaunchCountMsg, bodyCase.body);
    // The result is kept rather than asserted at once: a failed ASSERT would return here, with the
    // channel still holding a pointer to the local handler. Waiting also makes sure that the files
    // are compared after the delivery thread has finished with them.
    const bool idle = channel->WaitIdle(kDeliveryTimeoutMs);
    channel->RemoveProtocolHandler(kResetPluginLaunchCountMsg, &handler);
    ASSERT_TRUE(idle);
    ExpectOutcome(client, bodyCase, log);
}

}  // namespace
