#include "ConsoleFormat.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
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
    for (const std::string& key : extra.getMemberNames()) {
        report[key] = extra[key];
    }
    return report.toStyledString();
}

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
    constexpr char kWho[] = "rm -f /opt/ostrum/conf/self_guard_config (pid 5001) ";
    const std::string file = "/opt/ostrum/conf/self_guard_config";
    struct Case {
        std::string type;
        Json::Value extra;
        std::string what;
    };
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
    Json::Value byPath = Object({{"type", "unlink"},
                                 {"kernelMode", "ebpf"},
                                 {"srcPid", 9},
                                 {"srcCmd", ""},
                                 {"srcProcessPath", "/usr/bin/rm"},
                                 {"dstPath", "/f"}});
    EXPECT_EQ(console::DescribeMessage(
                  {"T_MSG_QUORVANE_EVENT", byPath.toStyledString(), "", ConsoleChannel::SERVER}),
              "TAMPER unlink [ebpf]: /usr/bin/rm (pid 9) tried to unlink protected file /f");
    byPath["srcPid"] = 0;
    EXPECT_EQ(console::DescribeMessage(
                  {"T_MSG_QUORVANE_EVENT", byPath.toStyledString(), "", ConsoleChannel::SERVER}),
              "TAMPER unlink [ebpf]: an unknown process tried to unlink protected file /f");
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
    const std::vector<Case> cases = {
        {"T_MSG_PLUGIN_RTAP_RSP_QUORVANE", result,
         "TASK install task-3 cmd 3: errCode -136, ebpf install,last error is 0"},
        {"T_MSG_QUORVANE_APPERROR",
         "{\n \"info\" : \"launch all error code is 14\",\n \"level\" : \"error\",\n"
         " \"subType\" : \"QuorvaneAppError\"\n}\n",
         "ERROR QuorvaneAppError: launch all error code is 14"},
        {"T_MSG_CHECK_RSP",
         R"({"cmd_idx":"3","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"})",
         "ACK cmd 3: Add Rtap Ok (check_ret 1)"},
        {"T_MSG_AGENT_HEALTH", R"({"self_guard_state":"0","disable_sp":"1"})",
         "HEALTH disable_sp=1 self_guard_state=0"},
        {"T_MSG_AGENT_HEALTH",
         R"({"self_guard_state":"3","counters":{"handle_driver_event_error":{"value":7,"times":24},)"
         R"("panic":{"value":1700000000,"times":1}}})",
         "HEALTH self_guard_state=3 counters: handle_driver_event_error=7 (24 times) "
         "panic=1700000000 (1 times)"},
        {"T_MSG_QUORVANE_APPERROR",
         "{\n \"info\" : \"24 messages dropped while the console was away: the outbox keeps at "
         "most 10 messages or 4096 bytes\",\n \"level\" : \"error\",\n"
         " \"subType\" : \"OutboxDropped\"\n}\n",
         "LOST 24 messages dropped while the console was away: the outbox keeps at most 10 "
         "messages or 4096 bytes"},
        {"T_MSG_OTHER", "{\n  \"a\" :   1\n}", "T_MSG_OTHER: { \"a\" : 1 }"},
        {"T_MSG_QUORVANE_EVENT", "not json", "T_MSG_QUORVANE_EVENT: not json"},
        {"T_MSG_PLUGIN_RTAP_RSP_QUORVANE", "{}", "TASK   cmd : errCode , "},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(
            console::DescribeMessage({testCase.name, testCase.body, "", ConsoleChannel::SERVER}),
            testCase.shown);
    }
    const std::string longBody(1000, 'x');
    EXPECT_LT(console::DescribeMessage({"T_MSG_X", longBody, "", ConsoleChannel::LOCAL}).size(),
              300U);
}

}  // namespace
