/*
 * Checks how a client configuration message sets the self-guard mode and, through the mode's bit
 * of value 2, turns the plugin relaunch off. A table pairs message bodies with the mode, relaunch
 * switch and log lines they should leave. Mode and received flag are read through the class, not
 * an object, so they outlive a handler: the table test sets the mode afresh for each case, and the
 * first change of the flag is watched in a child process. The last test polls both from one thread
 * while the channel delivers on another.
 */
#include "handlers/ClientConfMsgForSelfGuardHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"

namespace {

constexpr char kLogSource[] = "ClientConfMsgForSelfGuardHandler";
constexpr char kParseFail[] = "parse T_MSG_PUSH_CLIENT_CONF message fail";
constexpr char kRelaunchOff[] = "disable plugin launch";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr int kInfo = zyn::ZYN_LOG_INFO;

using Handler = CClientConfMsgForSelfGuardHandler;

std::string WithClientConf(const std::string& clientConf)
{
    return R"({"client_conf":)" + clientConf + "}";
}

// The mode is raw JSON, so quotes matter: the argument 2 sends a number, which is not taken as a
// mode, while a 2 with quotes inside the argument sends a string, which is.
std::string WithMode(const std::string& mode)
{
    return WithClientConf(R"({"self_guard_mode":)" + mode + "}");
}

// Arrays nested past jsoncpp's stack limit, which makes its reader throw.
std::string DeeplyNested()
{
    return WithClientConf(R"({"self_guard_mode":"2","deep":)" +
                          sgtest::NestedArrays(sgtest::kBeyondReaderDepth) + "}");
}

sgtest::LogLines ModeLogged(const std::string& mode)
{
    return {{kInfo, "self_guard_mode config is " + mode}};
}

// A mode that fails to parse is not applied, so the previous one decides whether the relaunch line
// follows: after mode 2 it does, after mode 0 it does not.
sgtest::LogLines Unparsable(const std::string& mode, bool relaunchOff)
{
    sgtest::LogLines lines = {{kInfo, "self_guard_mode config is " + mode},
                              {kError, "parse self_guard_mode config " + mode + " to int fail"}};
    if (relaunchOff) {
        lines.emplace_back(kInfo, kRelaunchOff);
    }
    return lines;
}

struct ModeCase {
    const char* name;
    // The mode in force before the message, and the relaunch switch as the message finds it.
    long priorMode;
    bool relaunchBefore;
    std::string body;
    long mode;
    bool relaunch;
    sgtest::LogLines logged;
};

// Relaunch follows the bit of value 2: 5 is binary 101 and leaves it on, 3 is 11 and turns it off.
// In rows with a client conf object relaunchBefore is the opposite of the expected value, so a
// missing write shows. In rows without one it starts at odds with the prior mode, so a needless
// write shows.
std::vector<ModeCase> ModeCases()
{
    // The largest signed 64-bit value still fits the mode; the row of nines goes past it and
    // counts as unparsable.
    constexpr long kMax = 9223372036854775807L;
    const sgtest::LogLines parseFail = {{kError, kParseFail}};
    const sgtest::LogLines none;
    const sgtest::LogLines relaunchOff = {{kInfo, kRelaunchOff}};
    auto both = [](const std::string& mode) {
        sgtest::LogLines lines = ModeLogged(mode);
        lines.emplace_back(kInfo, kRelaunchOff);
        return lines;
    };
    return {
        // The two bits.
        {"3 holds off and switches the relaunch off", 0, true, WithMode(R"("3")"), 3, false,
         both("3")},
        {"2 switches only the relaunch off", 0, true, WithMode(R"("2")"), 2, false, both("2")},
        {"1 only holds off", 2, false, WithMode(R"("1")"), 1, true, ModeLogged("1")},
        {"0 clears both", 3, false, WithMode(R"("0")"), 0, true, ModeLogged("0")},
        {"other bits leave the relaunch on", 0, false, WithMode(R"("5")"), 5, true,
         ModeLogged("5")},
        {"a negative mode has every bit", 0, true, WithMode(R"("-1")"), -1, false, both("-1")},
        {"the largest mode", 0, true, WithMode(R"("9223372036854775807")"), kMax, false,
         both("9223372036854775807")},
        {"comments in the json", 0, true,
         "/* client */ {\"client_conf\": { // agent-wide\n\"self_guard_mode\": \"2\"}}", 2, false,
         both("2")},
        // Without a usable mode the previous one decides the relaunch again.
        {"an empty client conf", 0, false, WithClientConf("{}"), 0, true, none},
        {"an empty client conf after mode 2", 2, true, WithClientConf("{}"), 2, false, relaunchOff},
        {"the mode as a number", 0, false, WithMode("2"), 0, true, none},
        {"the mode as a number after mode 2", 2, true, WithMode("0"), 2, false, relaunchOff},
        {"the mode as a boolean", 0, false, WithMode("true"), 0, true, none},
        {"the mode null", 0, false, WithMode("null"), 0, true, none},
        {"an empty mode", 2, true, WithMode(R"("")"), 2, false, relaunchOff},
        {"the mode beside the client conf", 0, false, R"({"self_guard_mode":"2","client_conf":{}})",
         0, true, none},
        {"a mode that is no number", 2, true, WithMode(R"("abc")"), 2, false,
         Unparsable("abc", true)},
        {"a mode with trailing text", 0, false, WithMode(R"("2abc")"), 0, true,
         Unparsable("2abc", false)},
        {"a mode beyond 64 bits", 0, false, WithMode(R"("99999999999999999999")"), 0, true,
         Unparsable("99999999999999999999", false)},
        // Nothing changes without a client conf object.
        {"no client conf", 0, false, R"({"self_guard_mode":"2"})", 0, false, none},
        {"the client conf as a string", 0, false,
         WithClientConf(R"("{\"self_guard_mode\":\"2\"}")"), 0, false, none},
        {"the client conf as an array", 2, true, WithClientConf(R"([{"self_guard_mode":"0"}])"), 2,
         true, none},
        {"empty body", 0, false, "", 0, false, parseFail},
        {"not json", 0, false, "client_conf=2", 0, false, parseFail},
        {"truncated json", 0, false, WithMode(R"("2")").substr(0, 20), 0, false, parseFail},
        {"root as an array", 0, false, "[" + WithMode(R"("2")") + "]", 0, false, parseFail},
        {"base64 of a valid body", 0, false, zyn::CAlgorithmUtil::toBase64(WithMode(R"("2")")), 0,
         false, parseFail},
        {"nested beyond the reader's limit", 0, false, DeeplyNested(), 0, false, parseFail},
    };
}

// Puts the mode in force and the relaunch switch as the case needs them.
void Prepare(Handler& handler, const ModeCase& modeCase)
{
    // An ordinary message sets the prior mode, and it rewrites the relaunch switch too, so the
    // switch has to be set after it. With priorMode 0 and relaunchBefore false, the message leaves
    // the relaunch on and the last line turns it off.
    handler.handler(WithMode("\"" + std::to_string(modeCase.priorMode) + "\""));
    ASSERT_EQ(Handler::GetSelfGuardMode(), modeCase.priorMode);
    ASSERT_TRUE(CLaunchPluginAfterRebootConfig::SetPluginLaunch(modeCase.relaunchBefore));
}

TEST(ClientConfMsgForSelfGuardHandler, ModeIsKeptAndSwitchesTheRelaunch)
{
    // The operand is not evaluated. It pins that handler is declared noexcept, so an exception
    // from jsoncpp's reader has to be caught inside it.
    static_assert(noexcept(std::declval<Handler&>().handler(std::declval<const std::string&>())));
    Handler handler;
    for (const ModeCase& modeCase : ModeCases()) {
        SCOPED_TRACE(modeCase.name);
        sgtest::HandlerScene scene;
        Prepare(handler, modeCase);
        // Capturing starts after Prepare, so the lines of the preparing message stay out of the
        // comparison.
        zyn::CLogCapture log;
        handler.handler(modeCase.body);
        EXPECT_EQ(Handler::GetSelfGuardMode(), modeCase.mode);
        EXPECT_EQ(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch(), modeCase.relaunch);
        EXPECT_EQ(sgtest::LinesFrom(log, kLogSource), modeCase.logged);
    }
}

// Nothing resets the received flag, so its first change is watched in a child process.
TEST(ClientConfMsgForSelfGuardHandler, OnlyAClientConfObjectCountsAsReceived)
{
    // The threadsafe style starts the test program anew for the child, so flag and mode have their
    // load-time values there, whatever ran before in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sgtest::HandlerScene scene;
            Handler handler;
            sgtest::RequireInChild(!Handler::IsReceivedConfigMsg(), "nothing received at load");
            sgtest::RequireInChild(Handler::GetSelfGuardMode() == 0, "mode 0 at load");
            for (const std::string& body :
                 {std::string("not json"), WithClientConf(R"("{}")"), WithClientConf("[]"),
                  std::string(R"({"self_guard_mode":"3"})")}) {
                // None of these bodies holds client_conf as an object: broken JSON, a string, an
                // array, and a mode at the top level.
                handler.handler(body);
            }
            sgtest::RequireInChild(!Handler::IsReceivedConfigMsg(),
                                   "no client conf object, nothing received");
            handler.handler(WithClientConf("{}"));
            sgtest::RequireInChild(Handler::IsReceivedConfigMsg(), "an empty client conf counts");
            sgtest::RequireInChild(Handler::GetSelfGuardMode() == 0, "and leaves the mode at 0");
            sgtest::RequireInChild(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch(),
                                   "relaunch on");
            handler.handler("not json");
            sgtest::RequireInChild(Handler::IsReceivedConfigMsg(), "received stays received");
            _exit(sgtest::kChildPassed);
        },
        ::testing::ExitedWithCode(sgtest::kChildPassed), "");
}

// The guard thread polls the flag and the mode while the delivery thread writes them.
TEST(ClientConfMsgForSelfGuardHandlerThreads, ModeArrivesOnTheDeliveryThreadWhileItIsPolled)
{
    constexpr auto kPollLimit = std::chrono::seconds(5);
    sgtest::HandlerScene scene;
    Handler handler;
    // This call already sets the received flag, so it is the mode that tells the poller about the
    // delivery: it starts at 0 and becomes 3 through the delivered message.
    handler.handler(WithMode(R"("0")"));
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_TRUE(channel->AddProtocolHandler(kPushClientConfMsg, &handler));
    bool seen = false;
    std::thread poller([&seen, kPollLimit] {
        // The deadline keeps join from waiting forever if the mode does not arrive.
        const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            seen = Handler::IsReceivedConfigMsg() && Handler::GetSelfGuardMode() == 3;
            std::this_thread::yield();
        }
    });
    channel->Deliver(kPushClientConfMsg, WithMode(R"("3")"));
    const bool idle = channel->WaitIdle(sgtest::kDeliveryTimeoutMs);
    // Join and unregister come before the assertion, which may return early: a joinable thread
    // must not be destroyed, and the channel must not keep a pointer to a handler that is gone.
    poller.join();
    channel->RemoveProtocolHandler(kPushClientConfMsg, &handler);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(seen);
    EXPECT_EQ(Handler::GetSelfGuardMode() & kSelfGuardModeHoldOff, kSelfGuardModeHoldOff);
    EXPECT_FALSE(CLaunchPluginAfterRebootConfig::IsEnablePluginLaunch());
}

}  // namespace
