/*
 * Checks the task result that ReportTaskMsg sends to the message channel, and the system
 * information string. The fixture fixes the time zone, clock and client version so that the
 * payload is fully predictable, and empties the channel record. A test reports one task; SentBody
 * then takes the only recorded message, checks its envelope and returns the payload, which
 * SentJson parses. Configuration, clock and time zone are process-wide, so the destructor restores
 * them.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "AgentSandbox.h"
#include "Config.h"
#include "HostTestControl.h"
#include "MsgTransmit.h"
#include "common/Fixture.h"
#include "events/ReportCheck.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kTaskResultMessage[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
constexpr char kClientVersion[] = "3.6.0.1001";
// 2023-11-14 22:13:20 UTC.
constexpr time_t kNow = 1700000000;

// The agent's clock at a fixed second of UTC, its configuration and an empty channel record.
class TaskResultTest : public testing::Test {
protected:
    TaskResultTest() : m_timeZone(std::make_unique<sgtest::ScopedEnv>("TZ", "UTC"))
    {
        // tzset reads TZ from the environment, so the variable is already set in the initializer
        // list.
        tzset();
        zyn::test::SetCurrentTime(kNow);
        m_pConfig = CSingleton<CConfig>::NewInstance();
        m_pConfig->SetClientVersion(kClientVersion);
        GetMsgTransmitInstance()->ClearSentMessages();
    }

    ~TaskResultTest() override
    {
        CSingleton<CConfig>::RemoveInstance();
        zyn::test::ResetAll();
        // The old TZ must be back before tzset reads it again. Left to ordinary member
        // destruction, it would return only after this body, too late for that call.
        m_timeZone.reset();
        tzset();
    }

    // The payload of the one result sent.
    static std::string SentBody()
    {
        const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
        if (sent.size() != 1) {
            // ASSERT macros work only in functions returning void, so the failure is recorded by
            // hand and an empty body returned.
            ADD_FAILURE() << sent.size() << " messages sent, expected one";
            return std::string();
        }
        EXPECT_EQ(sent[0].name, kTaskResultMessage);
        EXPECT_EQ(sent[0].traceId, "");
        EXPECT_EQ(sent[0].priority, 2);
        EXPECT_EQ(sent[0].flags, 0);
        return sent[0].payload;
    }

    static Json::Value SentJson() { return sgtest::ParseJson(SentBody()); }

    std::unique_ptr<sgtest::ScopedEnv> m_timeZone;
    CConfig* m_pConfig = nullptr;
};

TEST_F(TaskResultTest, BodyIsTheStyledObjectWithSortedKeys)
{
    // Comparing raw text also fixes key order and whitespace, which a parsed comparison would
    // miss. The download error travels as -5, the one message text appears as both errmsg and
    // errMsg, and the fixed clock gives equal start and end times.
    ReportTaskMsg("task-17", "3", "install", SELF_GUARD_ERR_DOWNLOAD_FAIL,
                  "download ko md5 file fail,last error is 2");
    // jsoncpp's styled writer: tab indentation, keys in sorted order.
    EXPECT_EQ(SentBody(),
              "{\n"
              "\t\"check_msg\" : \n"
              "\t[\n"
              "\t\t{\n"
              "\t\t\t\"action\" : \"scan\",\n"
              "\t\t\t\"errmsg\" : \"download ko md5 file fail,last error is 2\",\n"
              "\t\t\t\"execinfo\" : \n"
              "\t\t\t[\n"
              "\t\t\t\t{\n"
              "\t\t\t\t\t\"cmdType\" : \"install\",\n"
              "\t\t\t\t\t\"errCode\" : -5,\n"
              "\t\t\t\t\t\"errMsg\" : \"download ko md5 file fail,last error is 2\"\n"
              "\t\t\t\t}\n"
              "\t\t\t],\n"
              "\t\t\t\"execresult\" : 1,\n"
              "\t\t\t\"exectime\" : 0,\n"
              "\t\t\t\"module_id\" : \"quorvane-config\",\n"
              "\t\t\t\"module_type\" : 1\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"cmd_idx\" : \"3\",\n"
              "\t\"etm\" : \"2023-11-14 22:13:20\",\n"
              "\t\"execresult\" : 1,\n"
              "\t\"os_version\" : \"linux\",\n"
              "\t\"pro_version\" : 1,\n"
              "\t\"status\" : \"success\",\n"
              "\t\"stm\" : \"2023-11-14 22:13:20\",\n"
              "\t\"task_id\" : \"task-17\",\n"
              "\t\"version\" : \"3.6.0.1001\"\n"
              "}\n");
}

TEST_F(TaskResultTest, ErrorCodeTravelsNegatedAndStatusStaysSuccess)
{
    const SELF_GUARD_ERROR codes[] = {SELF_GUARD_ERR_SUCCESS, SELF_GUARD_ERR_EBPF,
                                      SELF_GUARD_ERR_EBPF_INSTEAD, SELF_GUARD_ERR_TASK_FULL};
    for (const SELF_GUARD_ERROR code : codes) {
        SCOPED_TRACE(code);
        // SentBody accepts exactly one message, so the previous round's result must go first.
        GetMsgTransmitInstance()->ClearSentMessages();
        ReportTaskMsg("t", "1", "uninstall", code, "text");
        const Json::Value body = SentJson();
        EXPECT_EQ(body["check_msg"][0]["execinfo"][0]["errCode"].asInt(), -static_cast<int>(code));
        // The status stays the same for failures too, so the outcome has to be read from errCode.
        EXPECT_EQ(body["status"].asString(), "success");
        EXPECT_EQ(body["etm"], body["stm"]);
    }
}

TEST_F(TaskResultTest, VersionIsUnknownWithoutAConfiguration)
{
    CSingleton<CConfig>::RemoveInstance();
    ReportTaskMsg("t", "1", "install", SELF_GUARD_ERR_SUCCESS, "");
    EXPECT_EQ(SentJson()["version"].asString(), "00_00");
    // Makes m_pConfig point at a current instance again and gives the destructor one to remove.
    m_pConfig = CSingleton<CConfig>::NewInstance();
}

TEST_F(TaskResultTest, StrayBytesBecomeReplacementCharacters)
{
    // The byte FF never occurs in UTF-8. C3 opens a two-byte sequence, but a slash follows, so
    // only C3 is replaced and the slash survives. EF BF BD is the encoding of U+FFFD.
    ReportTaskMsg("t\xff", "1", "install", SELF_GUARD_ERR_MAKE_DIR,
                  "make dir fail for /opt/\xC3/kernel");
    const Json::Value body = SentJson();
    EXPECT_EQ(body["task_id"].asString(), "t\xEF\xBF\xBD");
    EXPECT_EQ(body["check_msg"][0]["errmsg"].asString(),
              "make dir fail for /opt/\xEF\xBF\xBD/kernel");
    EXPECT_EQ(body["check_msg"][0]["execinfo"][0]["errMsg"].asString(),
              "make dir fail for /opt/\xEF\xBF\xBD/kernel");
}

TEST_F(TaskResultTest, NothingIsSentWithoutAChannel)
{
    zyn::test::SetMsgTransmitAvailable(false);
    ReportTaskMsg("t", "1", "install", SELF_GUARD_ERR_SUCCESS, "");
    // The channel is made available again before its record is read.
    zyn::test::SetMsgTransmitAvailable(true);
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

TEST(SysInfoString, ProcessorOsNameAndKernelReleaseOrNothing)
{
    struct SysInfoCase {
        const char* name;
        bool osKnown;
        bool unameOk;
        std::string expected;
    };
    // The string is all or nothing: if either the OS information or the kernel release is missing,
    // the result is empty, not partial. The full form begins with a comma.
    const SysInfoCase cases[] = {
        {"both known", true, true,
         std::string(",x86,") + sgtest::kOsName + "," + sgtest::kKernelRelease},
        {"no OS information", false, true, ""},
        {"no kernel release", true, false, ""},
    };
    for (const SysInfoCase& sysInfoCase : cases) {
        SCOPED_TRACE(sysInfoCase.name);
        // Scoped to one round, so the uname outcome of one case does not reach the next.
        const sgtest::ScopedKernelRelease release(sgtest::kKernelRelease, sysInfoCase.unameOk);
        zyn::test::SetOSInfo(sgtest::kOsName, sgtest::kOsVersion, sysInfoCase.osKnown);
        EXPECT_EQ(GetSysInfoString(), sysInfoCase.expected);
    }
    zyn::test::ResetAll();
}

}  // namespace
