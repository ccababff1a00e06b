/*
 * Checks how console::DescribeMessage turns a message into one line for a person. The message's
 * name selects the layout: tamper reports, task results, errors, acknowledgements and health each
 * have their own, and other names fall back on the body with its white space collapsed. Report and
 * Object build the JSON bodies and Parse reads one back so that a test can alter it. Expected
 * lines are compared in full nearly everywhere, so a change of wording in the formatter has to be
 * made here too.
 */
#include "ConsoleFormat.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using zyn::ConsoleChannel;

// A tamper report as the module writes it: styled, with the acting process filled in.
std::string Report(const std::string& type, const Json::Value& extra)
{
    Json::Value report(Json::objectValue);
    report["version"] = "00_11";
    report["type"] = type;
    report["desc"] = "";
    report["kernelMode"] = "ko";
    report["srcPid"] = Json::Int64(5001);
    report["srcCmd"] = "rm -f /opt/ostrum/conf/self_guard_config";
    report["srcProcessPath"] = "/usr/bin/rm";
    // Copied last, so a key in extra replaces the default of the same name.
    for (const std::string& key : extra.getMemberNames()) {
        report[key] = extra[key];
    }
    // The styled form spreads over several lines, which lets the tests show that line breaks do
    // not reach the output.
    return report.toStyledString();
}

Json::Value Parse(const std::string& text)
{
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

// The values convert to Json::Value at the call, so a literal's C++ type decides the JSON type:
// 577U is stored as unsigned, 420 as signed.
Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value object(Json::objectValue);
    for (const auto& [key, value] : members) {
        object[key] = value;
    }
    return object;
}

TEST(ConsoleFormat, EachTamperEventSaysWhoDidWhatToWhichProtectedProcessOrFile)
{
    // Must match the srcCmd and srcPid that Report fills in.
    constexpr char kWho[] = "rm -f /opt/ostrum/conf/self_guard_config (pid 5001) ";
    const std::string file = "/opt/ostrum/conf/self_guard_config";
    struct Case {
        std::string type;
        Json::Value extra;
        std::string what;
    };
    // Numbers are shown in the base usual for their kind: flags 577 as 0x241, mode 420 as octal
    // 0644, attribute 16 as 0x10. The truncate length is the largest unsigned 64-bit value, which
    // a signed reading would turn into -1. For link the new name comes first and the protected
    // file second, the reverse of rename.
    const std::vector<Case> cases = {
        {"kill",
         Object({{"sig", 2}, {"dstProcessPid", 4242}, {"dstProcessPath", "/opt/ostrum/Braxell"}}),
         "sent signal 2 (SIGINT) to protected process 4242 /opt/ostrum/Braxell"},
        {"ptrace", Object({{"dstProcessPid", 4242}, {"dstProcessPath", "Braxell"}}),
         "tried to ptrace protected process 4242 Braxell"},
        {"open", Object({{"flags", 577U}, {"dstPath", file}}),
         "tried to open protected file " + file + " (flags 0x241)"},
        {"truncate", Object({{"length", Json::UInt64(18446744073709551615ULL)}, {"dstPath", file}}),
         "tried to truncate protected file " + file + " to 18446744073709551615 bytes"},
        {"rename", Object({{"srcPath", file}, {"dstPath", "/tmp/x"}}),
         "tried to rename protected file " + file + " to /tmp/x"},
        {"unlink", Object({{"dstPath", file}}), "tried to unlink protected file " + file},
        {"link", Object({{"srcPath", file}, {"dstPath", "/tmp/l"}}),
         "tried to link /tmp/l to protected file " + file},
        {"chmod", Object({{"mode", 420}, {"dstPath", file}}),
         "tried to chmod protected file " + file + " to mode 0644"},
        {"chattr", Object({{"attr", 16}, {"dstPath", file}}),
         "tried to chattr protected file " + file + " (attribute 0x10)"},
    };
    for (const Case& testCase : cases) {
        const std::string line =
            console::DescribeMessage({"T_MSG_QUORVANE_EVENT", Report(testCase.type, testCase.extra),
                                      "", ConsoleChannel::SERVER});
        EXPECT_EQ(line, "TAMPER " + testCase.type + " [ko]: " + kWho + testCase.what);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(ConsoleFormat, AnActorWithoutACommandLineIsNamedByItsPathOrAsUnknown)
{
    // With an empty command line the path names the process.
    Json::Value byPath = Object({{"type", "unlink"},
                                 {"kernelMode", "ebpf"},
                                 {"srcPid", 9},
                                 {"srcCmd", ""},
                                 {"srcProcessPath", "/usr/bin/rm"},
                                 {"dstPath", "/f"}});
    EXPECT_EQ(console::DescribeMessage(
                  {"T_MSG_QUORVANE_EVENT", byPath.toStyledString(), "", ConsoleChannel::SERVER}),
              "TAMPER unlink [ebpf]: /usr/bin/rm (pid 9) tried to unlink protected file /f");
    // Pid 0 outweighs the path, which is still in the report: the line then shows neither of them.
    byPath["srcPid"] = 0;
    EXPECT_EQ(console::DescribeMessage(
                  {"T_MSG_QUORVANE_EVENT", byPath.toStyledString(), "", ConsoleChannel::SERVER}),
              "TAMPER unlink [ebpf]: an unknown process tried to unlink protected file /f");
}

// The agent's own capture of a signal is an eBPF kill report without the sender's parent's
// path, whichever back-end protects; the drivers' kill records name it.
TEST(ConsoleFormat, TheAgentsOwnKillCaptureIsLabelledAsSuch)
{
    const Json::Value target =
        Object({{"sig", 2}, {"dstProcessPid", 4242}, {"dstProcessPath", "/opt/ostrum/Braxell"}});
    struct Case {
        const char* name;
        const char* kernelMode;
        const char* type;
        const char* parentPath;  // nullptr: the key is absent
        const char* label;
    };
    // The special label needs three things at once: kernelMode ebpf, type kill, and a
    // srcParentPath that is present but empty. Each later row breaks one of them and gets the
    // plain kernel mode.
    const Case cases[] = {
        {"the agent's capture", "ebpf", "kill", "", "caught by the agent itself, kernelMode ebpf"},
        {"the eBPF program's record", "ebpf", "kill", "/usr/bin/bash", "ebpf"},
        {"the kernel module's record", "ko", "kill", "", "ko"},
        {"a report without the key", "ebpf", "kill", nullptr, "ebpf"},
        {"another kind of event", "ebpf", "ptrace", "", "ebpf"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Json::Value report = Parse(Report(testCase.type, target));
        report["kernelMode"] = testCase.kernelMode;
        // Keeps a missing key apart from an empty one, which the label depends on.
        if (testCase.parentPath != nullptr) {
            report["srcParentPath"] = testCase.parentPath;
        }
        const std::string line = console::DescribeMessage(
            {"T_MSG_QUORVANE_EVENT", report.toStyledString(), "", ConsoleChannel::SERVER});
        // Compares just the part up to the closing bracket. Without a bracket, npos plus one wraps
        // to 0 and the empty text fails the comparison.
        EXPECT_EQ(line.substr(0, line.find(']') + 1),
                  std::string("TAMPER ") + testCase.type + " [" + testCase.label + "]");
    }
}

// Numbers the module gives a meaning are named beside them; others stand alone.
TEST(ConsoleFormat, StatesAndErrorCodesAreNamed)
{
    // Values without a name are shown as they came. The last has 20 digits and exceeds 64 bits, so
    // it must neither overflow nor be mistaken for a known state.
    const std::pair<const char*, const char*> states[] = {
        {"0", "0 (protection on)"},
        {"1", "1 (ready for an install)"},
        {"2", "2 (starting up)"},
        {"3", "3 (driver removed)"},
        {"4", "4 (driver installed, protection off)"},
        {"5", "5 (removal through the uninstall program)"},
        {"6", "6 (old driver migration)"},
        {"7", "7"},
        {"-1", "-1"},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& [value, shown] : states) {
        EXPECT_EQ(console::DescribeMessage({"T_MSG_AGENT_HEALTH",
                                            std::string(R"({"self_guard_state":")") + value + "\"}",
                                            "", ConsoleChannel::SERVER}),
                  std::string("HEALTH self_guard_state=") + shown);
    }
    // Json::Value keeps its members sorted by key, so other comes first although the body lists it
    // second.
    EXPECT_EQ(console::DescribeMessage({"T_MSG_AGENT_HEALTH",
                                        R"({"self_guard_thread_hang":"1","other":"1"})", "",
                                        ConsoleChannel::SERVER}),
              "HEALTH other=1 self_guard_thread_hang=1 (the guard thread does not advance)");
    // The code is a JSON number here, whereas the health states above are strings. -7 has no name
    // and stands alone.
    const std::pair<int, const char*> codes[] = {
        {0, "0 (done)"},
        {-5, "-5 (download failed)"},
        {-130, "-130 (task queue full)"},
        {-136, "-136 (protection through eBPF)"},
        {-7, "-7"},
    };
    for (const auto& [code, shown] : codes) {
        // The command type, code and text sit two arrays deep, in check_msg and then execinfo,
        // while the task and command ids are at the top level.
        const std::string result =
            R"({"cmd_idx":"4","task_id":"task-4","check_msg":[{"execinfo":[{"cmdType":"install",)"
            R"("errCode":)" +
            std::to_string(code) + R"(,"errMsg":"m"}]}]})";
        EXPECT_EQ(console::DescribeMessage(
                      {"T_MSG_PLUGIN_RTAP_RSP_QUORVANE", result, "", ConsoleChannel::SERVER}),
                  std::string("TASK install task-4 cmd 4: errCode ") + shown + ", errMsg \"m\"");
    }
}

TEST(ConsoleFormat, ResultsErrorsAcknowledgementsAndHealthReadAsOneLineEach)
{
    const std::string result = R"({
   "cmd_idx" : "3", "task_id" : "task-3", "status" : "success",
   "check_msg" : [ { "execinfo" : [ { "cmdType" : "install", "errCode" : -136,
                     "errMsg" : "ebpf install,last error is 0" } ] } ] })";
    struct Case {
        std::string name;
        std::string body;
        std::string shown;
    };
    // The same error message name gives ERROR or LOST depending on its subType, and OutboxDropped
    // is the one read as a loss. Counters follow the plain health values, each with its value and
    // how often it occurred. A tamper event whose body is not JSON is shown raw behind its name. A
    // task result without any fields keeps its layout with the gaps left empty, rather than
    // failing.
    const std::vector<Case> cases = {
        {"T_MSG_PLUGIN_RTAP_RSP_QUORVANE", result,
         "TASK install task-3 cmd 3: errCode -136 (protection through eBPF), errMsg \"ebpf "
         "install,last error is 0\""},
        {"T_MSG_QUORVANE_APPERROR",
         "{\n \"info\" : \"launch all error code is 14\",\n \"level\" : \"error\",\n"
         " \"subType\" : \"QuorvaneAppError\"\n}\n",
         "ERROR QuorvaneAppError: launch all error code is 14"},
        {"T_MSG_CHECK_RSP",
         R"({"cmd_idx":"3","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"})",
         "ACK cmd 3: Add Rtap Ok (check_ret 1)"},
        {"T_MSG_AGENT_HEALTH", R"({"self_guard_state":"0","disable_sp":"1"})",
         "HEALTH disable_sp=1 (service protection is disabled) self_guard_state=0 (protection "
         "on)"},
        {"T_MSG_AGENT_HEALTH",
         R"({"self_guard_state":"3","counters":{"handle_driver_event_error":{"value":7,"times":24},)"
         R"("panic":{"value":1700000000,"times":1}}})",
         "HEALTH self_guard_state=3 (driver removed) counters: handle_driver_event_error=7 (24 "
         "times) "
         "panic=1700000000 (1 times)"},
        {"T_MSG_QUORVANE_APPERROR",
         "{\n \"info\" : \"24 messages dropped while the console was away: the outbox keeps at "
         "most 10 messages or 4096 bytes\",\n \"level\" : \"error\",\n"
         " \"subType\" : \"OutboxDropped\"\n}\n",
         "LOST 24 messages dropped while the console was away: the outbox keeps at most 10 "
         "messages or 4096 bytes"},
        {"T_MSG_OTHER", "{\n  \"a\" :   1\n}", "T_MSG_OTHER: { \"a\" : 1 }"},
        {"T_MSG_QUORVANE_EVENT", "not json", "T_MSG_QUORVANE_EVENT: not json"},
        {"T_MSG_PLUGIN_RTAP_RSP_QUORVANE", "{}", "TASK   cmd : errCode , errMsg \"\""},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(
            console::DescribeMessage({testCase.name, testCase.body, "", ConsoleChannel::SERVER}),
            testCase.shown);
    }
    // An unknown message's body is cut, so that 1000 characters cannot flood the console; the
    // limit here includes the name and whatever marks the cut.
    const std::string longBody(1000, 'x');
    EXPECT_LT(console::DescribeMessage({"T_MSG_X", longBody, "", ConsoleChannel::LOCAL}).size(),
              300U);
}

}  // namespace
