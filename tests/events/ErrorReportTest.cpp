/*
 * Checks the error events sent to the server and the log lines and counters that go with them. A
 * reporter logs its text and sends a small JSON body; ReportLaunchError builds its text from a
 * plugin name and an error code and also records the code as a counter. SentEvent, LoggedOnce and
 * ExpectCounters each look at one of these three outputs. The channel and the counters outlive a
 * test, so both are cleared before and after it.
 */
#include "events/ErrorReport.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "MtIntf.h"
#include "ReportCheck.h"

namespace {

constexpr char kErrorMessage[] = "T_MSG_QUORVANE_APPERROR";
constexpr char kLogSource[] = "ErrorReport";
constexpr char kAppError[] = "QuorvaneAppError";
constexpr char kDriverError[] = "QuorvaneDriverError";
constexpr char kLaunchCounter[] = "self_guard_error";

class ErrorReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetMsgTransmitInstance()->ClearSentMessages();
        CMtIntf::ClearCounters();
    }

    void TearDown() override
    {
        zyn::test::ResetAll();
        GetMsgTransmitInstance()->SetSendResult(true);
        GetMsgTransmitInstance()->ClearSentMessages();
        CMtIntf::ClearCounters();
    }

    static Json::Value Body(const std::string& info, const std::string& subType)
    {
        Json::Value body(Json::objectValue);
        body["info"] = info;
        body["level"] = "error";
        body["subType"] = subType;
        return body;
    }

    // The one error event sent, parsed back.
    static Json::Value SentEvent()
    {
        const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
        if (sent.size() != 1) {
            // Returning a null value here keeps the checks below from reading an empty list, and
            // it cannot equal a body built by Body.
            ADD_FAILURE() << sent.size() << " messages sent, expected one";
            return Json::Value();
        }
        EXPECT_EQ(sent[0].name, kErrorMessage);
        EXPECT_EQ(sent[0].traceId, "");
        EXPECT_EQ(sent[0].priority, 2);
        EXPECT_EQ(sent[0].flags, 0);
        EXPECT_TRUE(sgtest::IsValidUtf8(sent[0].payload)) << sent[0].payload;
        return sgtest::ParseJson(sent[0].payload);
    }

    // True when this source wrote one line, the line with `text` at `level`.
    bool LoggedOnce(const std::string& text, int level = zyn::ZYN_LOG_ERROR) const
    {
        // Lines of this source are counted whatever their level, so an extra line at another level
        // fails the check too. Lines from other sources are ignored.
        std::size_t lines = 0;
        for (const zyn::LogRecord& record : m_log.Records()) {
            lines += record.file == kLogSource ? 1u : 0u;
        }
        return lines == 1 && m_log.HasLine(kLogSource, level, text);
    }

    static void ExpectCounters(const std::vector<long long>& values)
    {
        const std::vector<MtCounterRecord> counters = CMtIntf::Counters();
        // The sizes must match before the loop indexes both lists. This ASSERT leaves only the
        // helper; the calling test goes on.
        ASSERT_EQ(counters.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(counters[i].key, kLaunchCounter);
            EXPECT_EQ(counters[i].value, values[i]);
            EXPECT_FALSE(counters[i].flag1);
            EXPECT_TRUE(counters[i].flag2);
        }
    }

    zyn::CLogCapture m_log;
};

TEST_F(ErrorReportTest, EachReporterSendsTheInfoUnderItsSubType)
{
    struct SubTypeCase {
        void (*report)(const std::string&);
        const char* info;
        const char* subType;
    };
    const SubTypeCase cases[] = {
        {&LogAppError, "relaunch of protection failed", kAppError},
        {&LogDriverError, "fetch event failed, ret -5", kDriverError},
        // The text is data, never a format.
        {&LogAppError, "disk 100% full %s %n", kAppError},
        {[](const std::string& info) { ReportErrorEvent("CustomSubType", info); }, "custom",
         "CustomSubType"},
    };
    for (const SubTypeCase& subTypeCase : cases) {
        SCOPED_TRACE(subTypeCase.info);
        GetMsgTransmitInstance()->ClearSentMessages();
        m_log.Clear();
        subTypeCase.report(subTypeCase.info);
        EXPECT_EQ(SentEvent(), Body(subTypeCase.info, subTypeCase.subType));
        EXPECT_TRUE(LoggedOnce(subTypeCase.info));
    }
    // The loop never clears the counters, so this covers all rows: plain error events count
    // nothing.
    EXPECT_TRUE(CMtIntf::Counters().empty());
}

// The server reads the styled writer's layout: a tab per level, " : ", keys in sorted order.
TEST_F(ErrorReportTest, EventGoesOutAsTheStyledWriterText)
{
    LogDriverError("fetch event failed, ret -5");
    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload,
              "{\n"
              "\t\"info\" : \"fetch event failed, ret -5\",\n"
              "\t\"level\" : \"error\",\n"
              "\t\"subType\" : \"QuorvaneDriverError\"\n"
              "}\n");
}

TEST_F(ErrorReportTest, NonAsciiInfoReachesTheServerAsUtf8)
{
    // The text holds valid sequences of two, three and four bytes, which must pass unchanged. The
    // literal is split after \xBC because the f that follows is a hex digit and would be read as
    // part of the escape.
    const std::string info =
        "Pr\xC3\xBC"
        "fung fehlgeschlagen: \xE6\xA3\x80\xE6\x9F\xA5 \xF0\x9F\x94\x92";
    LogDriverError(info);
    EXPECT_EQ(SentEvent(), Body(info, kDriverError));
}

TEST_F(ErrorReportTest, StrayBytesInInfoBecomeReplacementCharacters)
{
    // A stray lead byte must not swallow the character after it.
    LogAppError("bad \xC3 byte and \xFF end");
    // Each stray byte becomes one U+FFFD, three bytes long in UTF-8, and the spaces next to them
    // survive.
    EXPECT_EQ(SentEvent(), Body("bad \xEF\xBF\xBD byte and \xEF\xBF\xBD end", kAppError));
}

// The numeric value of the code appears twice: in the text and as the counter value.
// LAUNCH_ERR_DISK, for instance, gives "error code is 14" and one counter entry of 14. A code of 0
// is sent and counted like the others, and differs only in its log level.
TEST_F(ErrorReportTest, LaunchOutcomeIsReportedAndCounted)
{
    struct LaunchCase {
        const char* name;
        SELF_GUARD_ERROR_TYPE type;
        const char* info;
        // A started plugin is sent as every outcome is, but logged as the success it is.
        int level;
    };
    const LaunchCase cases[] = {
        {"all", LAUNCH_ERR_DISK, "launch all error code is 14", zyn::ZYN_LOG_ERROR},
        {"vexscan", LAUNCH_ERR_NONE, "launch vexscan error code is 0", zyn::ZYN_LOG_INFO},
        {"quorvane", LAUNCH_ERR_SELF_GUARD, "launch quorvane error code is 2", zyn::ZYN_LOG_ERROR},
        {"vexscan", LAUNCH_ERR_NOT_STABLE, "launch vexscan error code is 16", zyn::ZYN_LOG_ERROR},
    };
    for (const LaunchCase& launch : cases) {
        SCOPED_TRACE(launch.info);
        GetMsgTransmitInstance()->ClearSentMessages();
        CMtIntf::ClearCounters();
        m_log.Clear();
        ReportLaunchError(launch.name, launch.type);
        EXPECT_EQ(SentEvent(), Body(launch.info, kAppError));
        EXPECT_TRUE(LoggedOnce(launch.info, launch.level));
        ExpectCounters({static_cast<long long>(launch.type)});
    }
}

// The refused message is still recorded by the channel, so SentEvent finding exactly one shows
// that a single attempt was made.
TEST_F(ErrorReportTest, RefusedSendIsNotRetried)
{
    GetMsgTransmitInstance()->SetSendResult(false);
    LogAppError("relaunch of protection failed");
    GetMsgTransmitInstance()->SetSendResult(true);
    EXPECT_EQ(SentEvent(), Body("relaunch of protection failed", kAppError));
}

TEST_F(ErrorReportTest, WithoutChannelOnlyTheLogLineAndTheCounterRemain)
{
    zyn::test::SetMsgTransmitAvailable(false);
    ReportLaunchError("all", LAUNCH_ERR_DISK);
    EXPECT_TRUE(LoggedOnce("launch all error code is 14"));
    ExpectCounters({14});

    // LoggedOnce accepts one line in total, so the line of the first report has to go before the
    // second is checked.
    m_log.Clear();
    LogDriverError("fetch event failed, ret -5");
    EXPECT_TRUE(LoggedOnce("fetch event failed, ret -5"));
    // Still the single entry from the launch report, since a driver error adds no counter.
    ExpectCounters({14});

    zyn::test::SetMsgTransmitAvailable(true);
    // Empty even with the channel back, so the two events were dropped and not held for later.
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

}  // namespace
