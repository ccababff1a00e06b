/*
 * Checks how a kernel event record becomes the JSON report sent to the server. Each test builds a
 * record with Event, adds the fields of its type and passes it to KernEventHandler; the fake
 * message channel keeps what was sent, and ReportOf parses it back for comparison. Command lines
 * come from a fake process table, while the paths of the acting process and its parent come from
 * the record itself. The channel and the configuration are shared singletons, so SetUp prepares
 * them and TearDown puts them back.
 */
#include "events/DriverEventHandler.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Config.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "ReportCheck.h"
#include "TimeUtil.h"
#include "common/FakeProcessUtil.h"

namespace {

constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";
constexpr char kLogSource[] = "DriverEventHandler";
constexpr time_t kNow = 1700000000;
constexpr char kClientVersion[] = "3.2.1.100";

constexpr int kActorPid = 4321;
constexpr char kActorPath[] = "/usr/bin/bash";
constexpr char kActorCmd[] = "bash -c rm -rf /opt/ostrum";
constexpr int kParentPid = 4000;
constexpr char kParentPath[] = "/usr/sbin/sshd";
constexpr char kParentCmd[] = "sshd: root@pts/0";
constexpr int kTargetPid = 1234;
constexpr char kTargetPath[] = "/opt/ostrum/bin/Braxell";
constexpr char kTargetComm[] = "Braxell";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

sgtest::FakeProcessUtil::Process Proc(int ppid, const std::string& path, const std::string& cmd)
{
    sgtest::FakeProcessUtil::Process process;
    process.ppid = ppid;
    // For a path without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the name is
    // the whole path. An empty path gives an empty name.
    process.name = path.substr(path.find_last_of('/') + 1);
    process.path = path;
    process.cmdLine = cmd;
    return process;
}

// A zeroed record from the usual acting process and parent.
kernel_event_ex Event(uint32_t type)
{
    kernel_event_ex event;
    // Zeroing first gives a defined value to the fields a test does not set, and it ends texts
    // shorter than their array when they are copied in without a terminator.
    std::memset(&event, 0, sizeof(event));
    event.size = static_cast<uint16_t>(KERNEL_EVENT_SIZE);
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = type;
    event.src_pid = kActorPid;
    SetKernelEventText(event.src_path, kActorPath);
    event.parent_pid = kParentPid;
    SetKernelEventText(event.parent_path, kParentPath);
    return event;
}

void SetTarget(kernel_event_ex& event, int pid, const std::string& comm)
{
    event.target.process.dst_pid = pid;
    SetKernelEventText(event.target.process.dst_comm, comm);
}

// Writes the first bytes of arg in memory order and leaves the rest as they were, zero in a fresh
// record. The caller must not pass more bytes than arg holds, since the copy has no check. The
// expected numbers read these bytes with the lowest first.
void SetArgBytes(kernel_event_ex& event, const std::vector<unsigned char>& bytes)
{
    std::memcpy(&event.target.file.arg, bytes.data(), bytes.size());
}

class DriverEventHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyn::test::SetCurrentTime(kNow);
        // The configuration must exist before a record is handled, because the report takes
        // app_version from it.
        CSingleton<CConfig>::NewInstance()->SetClientVersion(kClientVersion);
        m_processes->Add(kActorPid, Proc(kParentPid, kActorPath, kActorCmd));
        m_processes->Add(kParentPid, Proc(1, kParentPath, kParentCmd));
        m_processes->Add(kTargetPid, Proc(1, kTargetPath, "/opt/ostrum/bin/Braxell -d"));
        GetMsgTransmitInstance()->ClearSentMessages();
    }

    void TearDown() override
    {
        zyn::test::ResetAll();
        // The send result and the sent messages belong to the shared channel, not to the fixture,
        // so a refusal set by one test would otherwise reach the next.
        GetMsgTransmitInstance()->SetSendResult(true);
        GetMsgTransmitInstance()->ClearSentMessages();
        CSingleton<CConfig>::RemoveInstance();
    }

    // The keys every report of the usual acting process carries.
    static Json::Value CommonKeys(bool kernelMode)
    {
        Json::Value keys(Json::objectValue);
        keys["version"] = "00_11";
        keys["curTime"] = zyn::CTimeUtil::QuickToString(kNow);
        keys["app_version"] = kClientVersion;
        keys["srcPid"] = kActorPid;
        keys["srcParentPid"] = kParentPid;
        keys["srcCmd"] = kActorCmd;
        keys["srcParentCmd"] = kParentCmd;
        keys["srcProcessPath"] = kActorPath;
        keys["srcParentPath"] = kParentPath;
        keys["kernelMode"] = kernelMode ? "ko" : "ebpf";
        return keys;
    }

    // Reports the record and returns the one message sent, parsed back.
    Json::Value ReportOf(const kernel_event_ex& event, bool kernelMode = true)
    {
        // Clearing here lets a test call this in a loop and still expect exactly one message each
        // time.
        GetMsgTransmitInstance()->ClearSentMessages();
        EXPECT_TRUE(m_handler.KernEventHandler(&event, kernelMode));
        const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
        if (sent.size() != 1) {
            // ADD_FAILURE is used because the ASSERT macros cannot return from a function that
            // gives a value. The null value returned instead avoids reading sent[0] from an empty
            // list.
            ADD_FAILURE() << sent.size() << " messages sent, expected one";
            return Json::Value();
        }
        EXPECT_EQ(sent[0].name, kEventMessage);
        EXPECT_EQ(sent[0].traceId, "");
        EXPECT_EQ(sent[0].priority, 2);
        EXPECT_EQ(sent[0].flags, 0);
        EXPECT_TRUE(sgtest::IsValidUtf8(sent[0].payload)) << sent[0].payload;
        return sgtest::ParseJson(sent[0].payload);
    }

    // Declared before the handler, so the fake process table is in place when the handler is built
    // and outlives it.
    sgtest::ScopedFakeProcessUtil m_processes;
    zyn::CLogCapture m_log;
    CDriverEventHandler m_handler;
};

struct TypeCase {
    const char* name;
    uint32_t type;
    bool kernelMode;
    // A plain function pointer is enough, as the lambdas in the table capture nothing. It receives
    // a record already filled by Event and sets just the fields of its own type.
    void (*fill)(kernel_event_ex&);
    // The keys beyond the common ones, exactly.
    const char* typeKeys;
};

// Events on one path report it as dstPath. Rename and link carry two: path is reported as srcPath
// and path2 as dstPath. The rows mix both values of kernelMode, so "ko" and "ebpf" are both
// covered.
const TypeCase kTypeCases[] = {
    {"kill", EVENT_KILL, true,
     [](kernel_event_ex& e) {
         SetTarget(e, kTargetPid, kTargetComm);
         e.target.process.signal = 9;
     },
     R"({"type":"kill","desc":"","sig":9,"dstProcessPid":1234,
         "dstProcessPath":"/opt/ostrum/bin/Braxell"})"},
    {"ptrace", EVENT_PTRACE, false,
     [](kernel_event_ex& e) { SetTarget(e, kTargetPid, kTargetComm); },
     R"({"type":"ptrace","desc":"","dstProcessPid":1234,
         "dstProcessPath":"/opt/ostrum/bin/Braxell"})"},
    // Only the low 32 bits of arg are the flags.
    {"open", EVENT_OPEN, true,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/conf/agent.ini");
         // The low four bytes read as 0x00080241, which is 524865. The four 0xFF bytes above them
         // would change the number if the whole of arg were reported.
         SetArgBytes(e, {0x41, 0x02, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     R"({"type":"open","desc":"","flags":524865,"dstPath":"/opt/ostrum/conf/agent.ini"})"},
    {"truncate", EVENT_TRUNCATE, false,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/bin/Braxell");
         // This is 2^63 + 1, too large for a signed 64-bit integer, so a length handled as signed
         // would come out negative.
         e.target.file.arg = 0x8000000000000001ULL;
     },
     R"({"type":"truncate","desc":"","length":9223372036854775809,
         "dstPath":"/opt/ostrum/bin/Braxell"})"},
    {"rename", EVENT_RENAME, true,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/conf/agent.ini");
         SetKernelEventText(e.target.file.path2, "/tmp/agent.ini");
     },
     R"({"type":"rename","desc":"","srcPath":"/opt/ostrum/conf/agent.ini",
         "dstPath":"/tmp/agent.ini"})"},
    {"unlink", EVENT_UNLINK, true,
     [](kernel_event_ex& e) { SetKernelEventText(e.target.file.path, "/opt/ostrum/bin/Braxell"); },
     R"({"type":"unlink","desc":"","dstPath":"/opt/ostrum/bin/Braxell"})"},
    {"link", EVENT_LINK, false,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/conf/agent.ini");
         SetKernelEventText(e.target.file.path2, "/tmp/hardlink");
     },
     R"({"type":"link","desc":"","srcPath":"/opt/ostrum/conf/agent.ini",
         "dstPath":"/tmp/hardlink"})"},
    // The mode is the low 16 bits; the two bytes above it are not part of it.
    {"chmod", EVENT_CHMOD, true,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/bin/Braxell");
         // The low two bytes read as 0x01A4, which is 420, or 0644 in octal.
         SetArgBytes(e, {0xA4, 0x01, 0xFF, 0xFF});
     },
     R"({"type":"chmod","desc":"","mode":420,"dstPath":"/opt/ostrum/bin/Braxell"})"},
    // The attribute is a signed 32-bit value; the bytes above it are not part of it.
    {"chattr", EVENT_CHATTR, true,
     [](kernel_event_ex& e) {
         SetKernelEventText(e.target.file.path, "/opt/ostrum/bin/Braxell");
         // The low four bytes read as 0xFFFFFFF0, which is -16 as a signed 32-bit value. Taking in
         // the fifth byte, 0x7F, would give a large positive number instead.
         SetArgBytes(e, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F});
     },
     R"({"type":"chattr","desc":"","attr":-16,"dstPath":"/opt/ostrum/bin/Braxell"})"},
};

// Whole objects are compared, so a key too many fails the test just as a missing or wrong one
// does. A new key for every report belongs in CommonKeys, a new key for one type in its row.
TEST_F(DriverEventHandlerTest, EachEventTypeReportsExactlyItsKeys)
{
    for (const TypeCase& typeCase : kTypeCases) {
        SCOPED_TRACE(typeCase.name);
        kernel_event_ex event = Event(typeCase.type);
        typeCase.fill(event);
        Json::Value expected = CommonKeys(typeCase.kernelMode);
        const Json::Value typeKeys = sgtest::ParseJson(typeCase.typeKeys);
        for (const std::string& key : typeKeys.getMemberNames()) {
            expected[key] = typeKeys[key];
        }
        EXPECT_EQ(ReportOf(event, typeCase.kernelMode), expected);
    }
}

// The server reads the styled writer's layout: a tab per level, " : ", keys in sorted order.
TEST_F(DriverEventHandlerTest, ReportGoesOutAsTheStyledWriterText)
{
    kernel_event_ex event = Event(EVENT_KILL);
    SetTarget(event, kTargetPid, kTargetComm);
    event.target.process.signal = 2;
    // Calls the handler directly instead of using ReportOf, because parsing the payload would lose
    // the layout, which is what this test compares.
    ASSERT_TRUE(m_handler.KernEventHandler(&event, false));
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const std::string expected =
        "{\n"
        "\t\"app_version\" : \"3.2.1.100\",\n"
        "\t\"curTime\" : \"1700000000\",\n"
        "\t\"desc\" : \"\",\n"
        "\t\"dstProcessPath\" : \"/opt/ostrum/bin/Braxell\",\n"
        "\t\"dstProcessPid\" : 1234,\n"
        "\t\"kernelMode\" : \"ebpf\",\n"
        "\t\"sig\" : 2,\n"
        "\t\"srcCmd\" : \"bash -c rm -rf /opt/ostrum\",\n"
        "\t\"srcParentCmd\" : \"sshd: root@pts/0\",\n"
        "\t\"srcParentPath\" : \"/usr/sbin/sshd\",\n"
        "\t\"srcParentPid\" : 4000,\n"
        "\t\"srcPid\" : 4321,\n"
        "\t\"srcProcessPath\" : \"/usr/bin/bash\",\n"
        "\t\"type\" : \"kill\",\n"
        "\t\"version\" : \"00_11\"\n"
        "}\n";
    EXPECT_EQ(sent[0].payload, expected);
}

// Looks at the JSON value before it is written out, since the text shows only digits and cannot
// tell a signed number from an unsigned one. The parsers are called directly, so the record's own
// type plays no part in choosing them and one kill record serves all rows.
TEST_F(DriverEventHandlerTest, IntegerKeysCarryTheirDeclaredJsonTypes)
{
    using Parse = void (CDriverEventHandler::*)(Json::Value&, const kernel_event_ex*);
    struct TypeOfKey {
        Parse parse;
        const char* key;
        Json::ValueType type;
    };
    const TypeOfKey cases[] = {
        {&CDriverEventHandler::ParseEventCommonInfo, "srcPid", Json::intValue},
        {&CDriverEventHandler::ParseEventCommonInfo, "srcParentPid", Json::intValue},
        {&CDriverEventHandler::ParseKillEvent, "sig", Json::intValue},
        {&CDriverEventHandler::ParseKillEvent, "dstProcessPid", Json::intValue},
        {&CDriverEventHandler::ParsePtraceEvent, "dstProcessPid", Json::intValue},
        {&CDriverEventHandler::ParseOpenEvent, "flags", Json::uintValue},
        {&CDriverEventHandler::ParseTruncateEvent, "length", Json::uintValue},
        {&CDriverEventHandler::ParseChmodEvent, "mode", Json::intValue},
        {&CDriverEventHandler::ParseChattrEvent, "attr", Json::intValue},
    };
    const kernel_event_ex event = Event(EVENT_KILL);
    for (const TypeOfKey& typeOfKey : cases) {
        SCOPED_TRACE(typeOfKey.key);
        Json::Value report(Json::objectValue);
        (m_handler.*typeOfKey.parse)(report, &event);
        EXPECT_EQ(report[typeOfKey.key].type(), typeOfKey.type);
    }
}

TEST_F(DriverEventHandlerTest, ObjectManagerPrefixIsDroppedAndBackslashesBecomeSlashes)
{
    struct PathCase {
        const char* path;
        const char* reported;
    };
    const PathCase cases[] = {
        {"\\??\\opt\\ostrum\\conf\\agent.ini", "opt/ostrum/conf/agent.ini"},
        {"\\??\\/opt/ostrum/conf", "/opt/ostrum/conf"},
        {"\\opt\\ostrum\\bin", "/opt/ostrum/bin"},
        {"\\?\?/opt/ostrum", "/?\?/opt/ostrum"},
        {"/opt/\\??\\ostrum", "/opt//?\?/ostrum"},
        {"\\??\\", ""},
        {"/opt/ostrum/bin/Braxell", "/opt/ostrum/bin/Braxell"},
    };
    for (const PathCase& pathCase : cases) {
        SCOPED_TRACE(pathCase.path);
        kernel_event_ex event = Event(EVENT_UNLINK);
        SetKernelEventText(event.target.file.path, pathCase.path);
        EXPECT_EQ(ReportOf(event)["dstPath"].asString(), pathCase.reported);
    }
}

// By the time a record is handled, its target process may have ended and its id may belong to
// another program. The path now found under the id is therefore reported only if it contains the
// short name from the record. With /usr/bin/sleep under the id and Braxell in the record, the
// report says Braxell.
TEST_F(DriverEventHandlerTest, TargetPathFallsBackToTheShortNameWhenItIsNotTheProducersProcess)
{
    constexpr int kGonePid = 7777;
    constexpr char kFullComm[] = "0123456789abcdef";
    struct TargetCase {
        const char* name;
        uint32_t type;
        const char* currentPath;  // nullptr: no process under the id
        const char* comm;
        const char* reported;
    };
    const TargetCase cases[] = {
        {"path holds the short name", EVENT_KILL, kTargetPath, kTargetComm, kTargetPath},
        {"another program reuses the id", EVENT_KILL, "/usr/bin/sleep", kTargetComm, kTargetComm},
        {"the match is case-sensitive", EVENT_PTRACE, "/opt/ostrum/bin/braxell", kTargetComm,
         kTargetComm},
        {"process without executable", EVENT_PTRACE, "", "kworker/0:1", "kworker/0:1"},
        {"process gone", EVENT_KILL, nullptr, kTargetComm, kTargetComm},
        {"short name filling its array", EVENT_KILL, nullptr, kFullComm, kFullComm},
    };
    for (const TargetCase& targetCase : cases) {
        SCOPED_TRACE(targetCase.name);
        // Removes the process of the previous row, so that a row with a null path really finds
        // nothing under the id.
        m_processes->Remove(kGonePid);
        if (targetCase.currentPath != nullptr) {
            m_processes->Add(kGonePid, Proc(1, targetCase.currentPath, ""));
        }
        kernel_event_ex event = Event(targetCase.type);
        event.target.process.dst_pid = kGonePid;
        // Copied without a terminator, as a 16-character name fills the array completely. Shorter
        // names end at the zero bytes left by Event.
        std::memcpy(event.target.process.dst_comm, targetCase.comm,
                    strnlen(targetCase.comm, KERNEL_EVENT_COMM_LEN));
        // The field right after the short name must not leak into it.
        event.target.process.signal = 0x41414141;
        const Json::Value report = ReportOf(event);
        EXPECT_EQ(report["dstProcessPath"].asString(), targetCase.reported);
        EXPECT_EQ(report["dstProcessPid"].asInt64(), kGonePid);
    }
}

// Ids of zero and below are reported as they are but never looked up. The acting process and its
// parent are judged separately: the last two rows each have one valid id, and its texts still
// appear.
TEST_F(DriverEventHandlerTest, UnknownProcessIdsYieldEmptyTextsAndTheNumberItself)
{
    struct PidCase {
        int srcPid;
        int parentPid;
        const char* srcCmd;
        const char* srcPath;
        const char* parentCmd;
        const char* parentPath;
    };
    const PidCase cases[] = {
        {0, 0, "", "", "", ""},
        {-1, -1, "", "", "", ""},
        {INT32_MIN, -7, "", "", "", ""},
        {0, kParentPid, "", "", kParentCmd, kParentPath},
        {kActorPid, -3, kActorCmd, kActorPath, "", ""},
    };
    // A process table answering for these ids shows that none was asked.
    for (const int pid : {0, -1, -3, -7, INT32_MIN}) {
        m_processes->Add(pid, Proc(1, "/usr/bin/ghost", "ghost --haunt"));
    }
    for (const PidCase& pidCase : cases) {
        SCOPED_TRACE(testing::Message() << pidCase.srcPid << " / " << pidCase.parentPid);
        // Event fills both path arrays, so the empty paths expected here show that the record's
        // own path is left out as well when its id is not positive.
        kernel_event_ex event = Event(EVENT_UNLINK);
        event.src_pid = pidCase.srcPid;
        event.parent_pid = pidCase.parentPid;
        SetKernelEventText(event.target.file.path, kTargetPath);
        const Json::Value report = ReportOf(event);
        EXPECT_EQ(report["srcPid"].asInt64(), pidCase.srcPid);
        EXPECT_EQ(report["srcParentPid"].asInt64(), pidCase.parentPid);
        EXPECT_EQ(report["srcCmd"].asString(), pidCase.srcCmd);
        EXPECT_EQ(report["srcProcessPath"].asString(), pidCase.srcPath);
        EXPECT_EQ(report["srcParentCmd"].asString(), pidCase.parentCmd);
        EXPECT_EQ(report["srcParentPath"].asString(), pidCase.parentPath);
    }
}

// A path that fills its array has no terminating zero, so the array width must bound the read.
// Each array gets its own letter, which would reveal text running on from one into another.
TEST_F(DriverEventHandlerTest, PathArraysFilledToTheirWidthYieldAllOfItAndNothingMore)
{
    kernel_event_ex event = Event(EVENT_RENAME);
    std::memset(event.src_path, 'a', sizeof(event.src_path));
    // Reads as "BBBB", so these bytes would stand out if they were taken into a path.
    event.parent_aux_id = 0x42424242;
    std::memset(event.parent_path, 'p', sizeof(event.parent_path));
    std::memset(event.target.file.path, 'r', sizeof(event.target.file.path));
    std::memset(event.target.file.path2, 'n', sizeof(event.target.file.path2));

    const Json::Value report = ReportOf(event);
    EXPECT_EQ(report["srcProcessPath"].asString(), std::string(KERNEL_EVENT_PATH_LEN, 'a'));
    EXPECT_EQ(report["srcParentPath"].asString(), std::string(KERNEL_EVENT_PATH_LEN, 'p'));
    EXPECT_EQ(report["srcPath"].asString(), std::string(KERNEL_EVENT_PATH_LEN, 'r'));
    EXPECT_EQ(report["dstPath"].asString(), std::string(KERNEL_EVENT_PATH_LEN, 'n'));
}

// Each malformed byte becomes one U+FFFD and the valid text around it stays. The lead byte 0xC3
// before "(" is replaced without losing the bracket, while the valid pair 0xC3 0xBC is kept.
// Backslashes become slashes in command lines and in the short name too, not just in paths.
TEST_F(DriverEventHandlerTest, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::string r = kReplacement;
    m_processes->Add(kActorPid, Proc(kParentPid, kActorPath, "bash -c \x80rm \\tmp\\x"));
    m_processes->Add(kParentPid, Proc(1, kParentPath, "sshd: gr\xC3\xBC\xC3(n"));
    kernel_event_ex kill = Event(EVENT_KILL);
    SetKernelEventText(kill.src_path, "/opt/bad\xFF\\name");
    SetKernelEventText(kill.parent_path, "/usr/sbin/ss\xFEhd");
    // No process is registered under 9999, so the report falls back to the short name and that
    // text goes through the same cleaning.
    SetTarget(kill, 9999, "Brax\xFF\\ll");

    const Json::Value killReport = ReportOf(kill);
    EXPECT_EQ(killReport["srcCmd"].asString(), "bash -c " + r + "rm /tmp/x");
    EXPECT_EQ(killReport["srcParentCmd"].asString(), "sshd: gr\xC3\xBC" + r + "(n");
    EXPECT_EQ(killReport["srcProcessPath"].asString(), "/opt/bad" + r + "/name");
    EXPECT_EQ(killReport["srcParentPath"].asString(), "/usr/sbin/ss" + r + "hd");
    EXPECT_EQ(killReport["dstProcessPath"].asString(), "Brax" + r + "/ll");

    kernel_event_ex rename = Event(EVENT_RENAME);
    // 0xC0 0xAF is an overlong encoding of a slash, which UTF-8 forbids. It must give two
    // replacement characters and not a path separator.
    SetKernelEventText(rename.target.file.path, "\\??\\/opt\\\xC0\xAFx");
    SetKernelEventText(rename.target.file.path2, "/tmp/\xFEy\x80");
    const Json::Value renameReport = ReportOf(rename);
    EXPECT_EQ(renameReport["srcPath"].asString(), "/opt/" + r + r + "x");
    EXPECT_EQ(renameReport["dstPath"].asString(), "/tmp/" + r + "y" + r);
}

// The type is logged as a signed number, so 0xFFFFFFFF appears as -1. The sent messages are not
// cleared between rows, so the check for an empty list also covers the rows before.
TEST_F(DriverEventHandlerTest, UnknownTypesAreLoggedAndNotSent)
{
    struct UnknownCase {
        uint32_t type;
        const char* logged;
    };
    const UnknownCase cases[] = {
        {0, "unknown driver event type 0"},   {4, "unknown driver event type 4"},
        {9, "unknown driver event type 9"},   {10, "unknown driver event type 10"},
        {13, "unknown driver event type 13"}, {0xFFFFFFFFu, "unknown driver event type -1"},
    };
    for (const UnknownCase& unknown : cases) {
        SCOPED_TRACE(unknown.logged);
        m_log.Clear();
        kernel_event_ex event = Event(unknown.type);
        SetKernelEventText(event.target.file.path, kTargetPath);
        EXPECT_FALSE(m_handler.KernEventHandler(&event, true));
        EXPECT_TRUE(m_log.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, unknown.logged));
        EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    }
}

TEST_F(DriverEventHandlerTest, NullRecordIsRejectedWithoutSending)
{
    EXPECT_FALSE(m_handler.KernEventHandler(nullptr, true));
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

// The channel records a message even when it refuses it, so the one entry stands for one attempt;
// a retry would add a second.
TEST_F(DriverEventHandlerTest, RefusedSendReturnsFalseAndIsNotRetried)
{
    GetMsgTransmitInstance()->SetSendResult(false);
    kernel_event_ex event = Event(EVENT_UNLINK);
    SetKernelEventText(event.target.file.path, kTargetPath);
    EXPECT_FALSE(m_handler.KernEventHandler(&event, true));
    EXPECT_EQ(GetMsgTransmitInstance()->SentMessages().size(), 1u);
}

// A missing channel counts as success, unlike a refused send, which makes the handler return
// false.
TEST_F(DriverEventHandlerTest, WithoutChannelNothingIsSentAndTheReportStillSucceeds)
{
    kernel_event_ex event = Event(EVENT_UNLINK);
    SetKernelEventText(event.target.file.path, kTargetPath);
    zyn::test::SetMsgTransmitAvailable(false);
    EXPECT_TRUE(m_handler.KernEventHandler(&event, true));
    // The channel is made available again before the check, which itself goes through
    // GetMsgTransmitInstance.
    zyn::test::SetMsgTransmitAvailable(true);
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

// The logged text is compared with the payload as sent, so the log has to carry the same bytes,
// line breaks included, after its prefix.
TEST_F(DriverEventHandlerTest, WholeReportIsLoggedVerbose)
{
    kernel_event_ex event = Event(EVENT_UNLINK);
    SetKernelEventText(event.target.file.path, kTargetPath);
    ASSERT_TRUE(m_handler.KernEventHandler(&event, true));
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(
        m_log.HasLine(kLogSource, zyn::ZYN_LOG_VERBOSE, "driver event : " + sent[0].payload));
}

TEST_F(DriverEventHandlerTest, AppVersionIsEmptyWithoutConfiguration)
{
    CSingleton<CConfig>::RemoveInstance();
    kernel_event_ex event = Event(EVENT_UNLINK);
    SetKernelEventText(event.target.file.path, kTargetPath);
    const Json::Value report = ReportOf(event);
    // The type is checked as well, because asString also gives an empty text for a null value,
    // which is what a missing key would yield.
    EXPECT_TRUE(report["app_version"].isString());
    EXPECT_EQ(report["app_version"].asString(), "");
}

}  // namespace
