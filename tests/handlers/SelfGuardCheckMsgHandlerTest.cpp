/*
 * Feeds raw check messages to CSelfGuardCheckMsgHandler and compares what comes out: the
 * acknowledgement sent on the message channel, the task left in the worker's queue and the log
 * lines under the handler's own source. Small builders make the input from the inside out: a
 * command object is wrapped and base64-encoded into a parameter, which becomes one member of the
 * message. A table of cases runs through one shared checker, while separate tests cover a missing
 * worker, a missing channel, the force flag and delivery on the channel's thread. The worker, the
 * channel and the flag are reached through global accessors, so each test sets up a scene before
 * it handles a message.
 */
#include "handlers/SelfGuardCheckMsgHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AlgorithmUtil.h"
#include "HandlerScene.h"
#include "HostTestControl.h"
#include "state/SelfGuardState.h"
#include "state/Singleton.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "SelfGuardCheckMsgHandler";
constexpr int kError = zyn::ZYN_LOG_ERROR;
constexpr int kInfo = zyn::ZYN_LOG_INFO;
constexpr char kParamError[] = "rtap message param error";
constexpr char kInvalidJson[] = "invalid json in RTAP msg";
// The index is written out here, so this text must change together with kCmdIdx. In the table it
// comes before the errors about the parameter block, because the block is examined only after the
// message itself was accepted.
constexpr char kAccepted[] = "get --quorvane-config message, cmd index is c-17";
constexpr char kCmdIdx[] = "c-17";
constexpr char kTaskId[] = "task-17";
constexpr char kTraceId[] = "trace-17";
// Number of tasks the worker's queue takes before it refuses one. The force-uninstall test fills
// the queue to exactly this size, so a different bound in the worker has to be carried over here.
constexpr std::size_t kQueueBound = 9;

// The members of a check message as raw JSON, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The command is pasted in as raw JSON and the whole object is then base64-encoded. For example,
// {"cmdType":"uninstall"} becomes {"check_info":{"--quorvane-config":{"cmdType":"uninstall"}}}
// before encoding.
std::string Param(const std::string& command)
{
    return zyn::CAlgorithmUtil::toBase64(R"({"check_info":{"--quorvane-config":)" + command + "}}");
}

// kernelGray goes in as a bare true or false. The quoted form "true" has its own case in the
// table, where the install is acknowledged but not queued.
std::string InstallParam(bool kernelGray = true)
{
    return Param(std::string(R"({"cmdType":"install","version":"01_07","kernelGray":)") +
                 (kernelGray ? "true" : "false") + "}");
}

// Leaves out version and kernelGray. The table expects such a command to be queued with kernelGray
// false, whether or not the worker will later accept its type.
std::string CommandParam(const std::string& cmdType)
{
    return Param(R"({"cmdType":")" + cmdType + R"("})");
}

// The values are raw JSON, so strings bring their own quotes. That is what lets MessageWith put a
// number, null or an array in the same place. The parameter needs no escaping, as base64 text
// holds neither quotes nor backslashes.
Members ValidMembers(const std::string& param = InstallParam())
{
    return {{"check", R"("rtap")"},
            {"cmd_idx", std::string("\"") + kCmdIdx + "\""},
            {"view_type", R"("--quorvane-config")"},
            {"view_object", std::string("\"") + kTaskId + "\""},
            {"view_param", "\"" + param + "\""},
            {"traceId", std::string("\"") + kTraceId + "\""}};
}

std::string Message(const Members& members)
{
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The opening brace already makes the size 1, so the first member gets no comma and each
        // later one does: a and b with values 1 and 2 give {"a":1,"b":2}.
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    }
    return text + "}";
}

std::string MessageFor(const std::string& param)
{
    return Message(ValidMembers(param));
}

// The valid message with one member's raw value replaced, or dropped when value is null.
std::string MessageWith(const std::string& key, const char* value)
{
    // The list is rebuilt in its old order, so just the one member differs from the valid message.
    // A key that matches no member gives back the valid message unchanged, so a misspelt key would
    // test nothing.
    Members members;
    for (const auto& member : ValidMembers()) {
        if (member.first != key) {
            members.push_back(member);
        } else if (value != nullptr) {
            members.emplace_back(key, value);
        }
    }
    return Message(members);
}

// The acknowledgement as the server must receive it, byte for byte.
std::string Ack(const std::string& cmdIdxText = kCmdIdx)
{
    return R"({"cmd_idx":")" + cmdIdxText +
           R"(","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"})";
}

// What the queued task must hold besides the fixed task id. cmdIdx falls back to the usual index,
// so a case gives it only when its message carries another one.
struct Queued {
    std::string cmdType;
    bool kernelGray;
    std::string cmdIdx = kCmdIdx;
};

// One message body with everything it should cause. The acknowledgement and the task are
// independent: a sound message with an unusable parameter block is acknowledged although nothing
// is queued. Without a task value the queue must be empty.
struct CheckCase {
    // Only the pointer is stored, so it must refer to a string literal or to something else that
    // outlives the table.
    const char* name;
    std::string body;
    // The acknowledgement's text and trace id; no value: nothing is sent.
    std::optional<std::pair<std::string, std::string>> ack;
    std::optional<Queued> task;
    sgtest::LogLines logged;
};

// An empty trace id still expects an acknowledgement, sent without a trace. That differs from a
// case with no ack value, which expects nothing to be sent.
std::pair<std::string, std::string> AckWithTrace(const std::string& traceId = kTraceId)
{
    return {Ack(), traceId};
}

// Arrays nested far deeper than a recursive parser could follow on the delivery thread.
std::string DeeplyNestedMessage()
{
    constexpr std::size_t kDepth = 1000000;
    Members members = ValidMembers(CommandParam("uninstall"));
    // The deep value follows the valid members, whose uninstall command must still be queued. The
    // handler therefore has to get through the nesting; rejecting the message would fail the case.
    members.emplace_back("deep", sgtest::NestedArrays(kDepth));
    return Message(members);
}

std::vector<CheckCase> CheckCases()
{
    const sgtest::LogLines accepted = {{kInfo, kAccepted}};
    const sgtest::LogLines paramError = {{kError, kParamError}};
    const sgtest::LogLines invalid = {{kError, kInvalidJson}};
    const sgtest::LogLines none;
    const sgtest::LogLines noKernelGray = {{kInfo, kAccepted}, {kError, "can not find kernelGray"}};
    const sgtest::LogLines badBlock = {{kInfo, kAccepted}, {kError, "invaild RTAP param json."}};
    const sgtest::LogLines noCheckInfo = {{kInfo, kAccepted}, {kError, "there is no check_info"}};
    const sgtest::LogLines emptyIndex = {{kInfo, "get --quorvane-config message, cmd index is "}};
    // The log line ends at the NUL.
    const sgtest::LogLines cutIndex = {{kInfo, "get --quorvane-config message, cmd index is c"}};
    std::vector<CheckCase> cases = {
        // Accepted and queued.
        {"install", MessageFor(InstallParam(true)), AckWithTrace(), Queued{"install", true},
         accepted},
        {"install without kernel gray", MessageFor(InstallParam(false)), AckWithTrace(),
         Queued{"install", false}, accepted},
        {"uninstall", MessageFor(CommandParam("uninstall")), AckWithTrace(),
         Queued{"uninstall", false}, accepted},
        {"uninstall ignores kernel gray",
         MessageFor(Param(R"({"cmdType":"uninstall","kernelGray":true})")), AckWithTrace(),
         Queued{"uninstall", false}, accepted},
        {"a type the worker refuses", MessageFor(CommandParam("reinstall")), AckWithTrace(),
         Queued{"reinstall", false}, accepted},
        {"members in another order and more of them",
         R"({"traceId":"trace-17","extra":[1,{"a":null}],"view_param":")" + InstallParam() +
             R"(","view_object":"task-17","view_type":"--quorvane-config","cmd_idx":"c-17",)"
             R"("check":"rtap"})",
         AckWithTrace(), Queued{"install", true}, accepted},
        {"nested far beyond any stack", DeeplyNestedMessage(), AckWithTrace(),
         Queued{"uninstall", false}, accepted},
        // Acknowledged, but the block queues nothing.
        {"install with kernel gray as a string",
         MessageFor(Param(R"({"cmdType":"install","version":"01_07","kernelGray":"true"})")),
         AckWithTrace(), std::nullopt, noKernelGray},
        {"block not json", MessageFor(zyn::CAlgorithmUtil::toBase64("cmdType=install")),
         AckWithTrace(), std::nullopt, badBlock},
        {"no check info", MessageFor(zyn::CAlgorithmUtil::toBase64(R"({"cmdType":"install"})")),
         AckWithTrace(), std::nullopt, noCheckInfo},
        {"empty parameter", MessageFor(""), AckWithTrace(), std::nullopt, accepted},
        {"base64 that does not decode", MessageFor("eyJjaGVja19pbmZvIjp7!!"), AckWithTrace(),
         std::nullopt, accepted},
        // The trace id is optional.
        {"no trace id", MessageWith("traceId", nullptr), AckWithTrace(""), Queued{"install", true},
         accepted},
        {"trace id as a number", MessageWith("traceId", "17"), AckWithTrace(""),
         Queued{"install", true}, accepted},
        // What the acknowledgement echoes.
        {"a command index holding NUL and non-ASCII",
         MessageWith("cmd_idx", "\"c\\u0000\xc3\xa9\""),
         std::make_pair(Ack("c\\u0000\xc3\xa9"), std::string(kTraceId)),
         Queued{"install", true, std::string("c\0\xc3\xa9", 4)}, cutIndex},
        {"an empty command index", MessageWith("cmd_idx", R"("")"),
         std::make_pair(Ack(""), std::string(kTraceId)), Queued{"install", true, ""}, emptyIndex},
        // Tasks that are not ours pass silently.
        {"another check family", MessageWith("check", R"("scan")"), std::nullopt, std::nullopt,
         none},
        {"the family in another case", MessageWith("check", R"("RTAP")"), std::nullopt,
         std::nullopt, none},
        {"another task kind", MessageWith("view_type", R"("--vexscan-config")"), std::nullopt,
         std::nullopt, none},
        // Bodies that are no JSON object; the reader takes no comments.
        {"empty body", "", std::nullopt, std::nullopt, {{kError, "CRtapMsgHandler Msg Null"}}},
        {"not json", "check=rtap", std::nullopt, std::nullopt, invalid},
        {"truncated json", MessageFor(InstallParam()).substr(0, 40), std::nullopt, std::nullopt,
         invalid},
        {"root as an array", "[" + MessageFor(InstallParam()) + "]", std::nullopt, std::nullopt,
         invalid},
        {"root null", "null", std::nullopt, std::nullopt, invalid},
        {"comments in the json", "/* task */ " + MessageFor(InstallParam()), std::nullopt,
         std::nullopt, invalid},
        {"base64 of a valid message", zyn::CAlgorithmUtil::toBase64(MessageFor(InstallParam())),
         std::nullopt, std::nullopt, invalid},
    };
    // Each of the five required members missing, or of the wrong type.
    for (const char* key : {"check", "cmd_idx", "view_type", "view_object", "view_param"}) {
        // Five keys with four values each add 20 cases: member missing, number, null and array.
        // The cast gives the null pointer the same type as the strings, without which the type of
        // the braced list could not be deduced.
        for (const char* value : {static_cast<const char*>(nullptr), "17", "null", R"(["x"])"}) {
            // A bad required member must stop the message before anything is sent or queued, so
            // both expectations stay empty and the error is the sole log line.
            cases.push_back({key, MessageWith(key, value), std::nullopt, std::nullopt, paramError});
        }
    }
    return cases;
}

// Pops until the worker reports nothing left, so reading the queue also empties it and a second
// call finds nothing. The worker pointer is used without a null check; call this only in a scene
// that has a worker.
std::vector<SelfGuardRtapMessageInfo> TakeQueue()
{
    std::vector<SelfGuardRtapMessageInfo> tasks;
    SelfGuardRtapMessageInfo task;
    while (CSingleton<CSelfGuardWorker>::GetInstance()->PopMessage(task)) {
        tasks.push_back(task);
    }
    return tasks;
}

void ExpectAck(const std::optional<std::pair<std::string, std::string>>& ack)
{
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    if (!ack) {
        EXPECT_TRUE(sent.empty());
        return;
    }
    // On failure this returns from the helper alone, which keeps sent[0] from being read in an
    // empty list; the calling test carries on.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "T_MSG_CHECK_RSP");
    EXPECT_EQ(sent[0].payload, ack->first);
    EXPECT_EQ(sent[0].traceId, ack->second);
    EXPECT_EQ(sent[0].priority, 2);
    EXPECT_EQ(sent[0].flags, 0);
}

void ExpectOutcome(const sgtest::HandlerScene& scene, const CheckCase& checkCase)
{
    ExpectAck(checkCase.ack);
    const std::vector<SelfGuardRtapMessageInfo> tasks = TakeQueue();
    if (checkCase.task) {
        ASSERT_EQ(tasks.size(), 1u);
        // The task id is taken from the message's view_object, while the type and the gray flag
        // come from inside the encoded parameter.
        EXPECT_EQ(tasks[0].taskId, kTaskId);
        EXPECT_EQ(tasks[0].cmdIdx, checkCase.task->cmdIdx);
        EXPECT_EQ(tasks[0].cmdType, checkCase.task->cmdType);
        EXPECT_EQ(tasks[0].kernelGray, checkCase.task->kernelGray);
    } else {
        EXPECT_TRUE(tasks.empty());
    }
    // Comparing the whole list also catches an extra, missing or reordered line, not just a wrong
    // text.
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), checkCase.logged);
}

TEST(SelfGuardCheckMsgHandler, OurTaskIsAcknowledgedAndQueuedOthersPassed)
{
    // Checked at compile time: the handler must not let an exception reach its caller. declval
    // supplies the operands without constructing them.
    static_assert(noexcept(
        std::declval<CSelfGuardCheckMsgHandler&>().handler(std::declval<const std::string&>())));
    // One handler serves all cases, so anything it carried over from one message to the next would
    // show. The scene is renewed for each case, as the checks count on an empty queue, log and
    // sent list.
    CSelfGuardCheckMsgHandler handler;
    for (const CheckCase& checkCase : CheckCases()) {
        SCOPED_TRACE(checkCase.name);
        sgtest::HandlerScene scene;
        handler.handler(checkCase.body);
        ExpectOutcome(scene, checkCase);
    }
}

TEST(SelfGuardCheckMsgHandler, WithoutWorkerTheTaskIsStillAcknowledged)
{
    // TakeQueue is left out of this test because there is no worker to ask.
    sgtest::HandlerScene scene(sgtest::WithoutWorker());
    CSelfGuardCheckMsgHandler handler;
    handler.handler(MessageFor(CommandParam("uninstall")));
    ExpectAck(AckWithTrace());
    EXPECT_EQ(sgtest::LinesFrom(scene.Log(), kLogSource), (sgtest::LogLines{{kInfo, kAccepted}}));
}

TEST(SelfGuardCheckMsgHandler, AcknowledgementCarriesTheFlagAsANumber)
{
    sgtest::HandlerScene scene;
    // The acknowledgements expected from the handler all carry 1, so the failing form is reached
    // by calling the sender directly. The flag must appear as 0 or 1, not as JSON false or true.
    SendCheckRsp("rtap", "c-3", "Add Rtap Fail", false, "trace-3");
    SendCheckRsp("rtap", "c-4", "Add Rtap Ok", true, "");
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload,
              R"({"cmd_idx":"c-3","check":"rtap","check_ret":0,"check_result":"Add Rtap Fail"})");
    EXPECT_EQ(sent[0].traceId, "trace-3");
    EXPECT_EQ(sent[1].payload,
              R"({"cmd_idx":"c-4","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"})");
    EXPECT_EQ(sent[1].traceId, "");
}

TEST(SelfGuardCheckMsgHandler, WithoutChannelNothingIsSent)
{
    sgtest::HandlerScene scene;
    // The channel is made available again before its sent list is read, and nothing in between can
    // return early, so later tests do not inherit a missing channel.
    zyn::test::SetMsgTransmitAvailable(false);
    CSelfGuardCheckMsgHandler().handler(MessageFor(CommandParam("uninstall")));
    zyn::test::SetMsgTransmitAvailable(true);
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    // The task is queued even though its acknowledgement could not go out.
    EXPECT_EQ(TakeQueue().size(), 1u);
}

// Nothing can clear the force flag, so the cases that set it run in child processes.
TEST(SelfGuardCheckMsgHandler, ForceUninstallSetsTheFlagEvenWhenTheQueueIsFull)
{
    // In this style the child starts the test program afresh and runs just this test, rather than
    // going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first message is of another kind and queues nothing. The uninstall and the misspelt
    // force_uninstal queue one task each, so the loop starts at 2 and its seven rounds bring the
    // queue to nine. The misspelt type also shows that the flag needs the exact word. Sent
    // messages are cleared before the tenth command, so that only its acknowledgement and the
    // refusal remain to be checked.
    EXPECT_EXIT(
        {
            sgtest::HandlerScene scene;
            CSelfGuardCheckMsgHandler handler;
            handler.handler(MessageWith("view_type", R"("--vexscan-config")"));
            handler.handler(MessageFor(CommandParam("uninstall")));
            handler.handler(MessageFor(CommandParam("force_uninstal")));
            sgtest::RequireInChild(!IsForceToUninstall(),
                                   "only a force_uninstall command sets the flag");
            for (std::size_t i = 2; i < kQueueBound; ++i) {
                handler.handler(MessageFor(CommandParam("uninstall")));
            }
            GetMsgTransmitInstance()->ClearSentMessages();
            handler.handler(MessageFor(CommandParam("force_uninstall")));
            sgtest::RequireInChild(IsForceToUninstall(), "force_uninstall sets the flag");
            const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
            sgtest::RequireInChild(sent.size() == 2 && sent[0].payload == Ack() &&
                                       sent[1].name == "T_MSG_PLUGIN_RTAP_RSP_QUORVANE" &&
                                       sent[1].payload.find("task is full") != std::string::npos,
                                   "acknowledged, then refused by the full queue");
            sgtest::RequireInChild(TakeQueue().size() == kQueueBound,
                                   "the queue keeps its nine tasks");
            _exit(sgtest::kChildPassed);
        },
        ::testing::ExitedWithCode(sgtest::kChildPassed), "");
}

TEST(SelfGuardCheckMsgHandler, ForceUninstallSetsTheFlagWithoutWorker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no queue to enter, the command must still set the flag, so the flag cannot depend on
    // the task being accepted. One message is expected, the acknowledgement, and no refusal.
    EXPECT_EXIT(
        {
            sgtest::HandlerScene scene(sgtest::WithoutWorker());
            CSelfGuardCheckMsgHandler().handler(MessageFor(CommandParam("force_uninstall")));
            sgtest::RequireInChild(IsForceToUninstall(), "force_uninstall sets the flag");
            const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
            sgtest::RequireInChild(sent.size() == 1 && sent[0].payload == Ack(), "acknowledged");
            _exit(sgtest::kChildPassed);
        },
        ::testing::ExitedWithCode(sgtest::kChildPassed), "");
}

TEST(SelfGuardCheckMsgHandlerThreads, InstallTaskArrivesOnTheDeliveryThread)
{
    sgtest::HandlerScene scene;
    CSelfGuardCheckMsgHandler handler;
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_TRUE(channel->AddProtocolHandler(kCheckMsg, &handler));
    channel->Deliver(kCheckMsg, MessageFor(InstallParam(false)));
    // The message is handled on another thread, so the sent list and the queue may be read only
    // after the channel has gone idle.
    const bool idle = channel->WaitIdle(sgtest::kDeliveryTimeoutMs);
    // Removed before the result of the wait is asserted. A failed assertion returns at once, which
    // would leave the channel with a pointer to a handler already destroyed.
    channel->RemoveProtocolHandler(kCheckMsg, &handler);
    ASSERT_TRUE(idle);
    ExpectAck(AckWithTrace());
    const std::vector<SelfGuardRtapMessageInfo> tasks = TakeQueue();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].taskId, kTaskId);
    EXPECT_EQ(tasks[0].cmdIdx, kCmdIdx);
    EXPECT_EQ(tasks[0].cmdType, "install");
    EXPECT_FALSE(tasks[0].kernelGray);
}

}  // namespace
