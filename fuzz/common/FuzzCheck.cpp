/*
 * Turns a broken expectation into an abort, which libFuzzer reports as a crash, and reads the
 * channel's record of sent messages for such checks. The functions that read the record treat a
 * null channel as nothing sent.
 */
#include "common/FuzzCheck.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <cstdlib>

#include "MsgTransmit.h"
#include "events/ReportCheck.h"

namespace sgfuzz {

namespace {

constexpr char kEventReportMsg[] = "T_MSG_QUORVANE_EVENT";
constexpr char kKeyKernelMode[] = "kernelMode";
constexpr char kKeyType[] = "type";

}  // namespace

void Require(bool holds, const std::string& what)
{
    if (holds) {
        return;
    }
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    // Unlike an assert, this stays in builds with NDEBUG, and unlike an exception, no handler in
    // the code under test can swallow it.
    std::abort();
}

// Outside a running test, gtest files failures under the unit test's own result.
void RequireNoFixtureFailure()
{
    // A non-fatal gtest check only records its failure and carries on, so the result has to be
    // asked for here.
    Require(!testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
            "a fixture check failed (see above)");
}

void RequireWellFormedSentMessages()
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel == nullptr) {
        return;
    }
    for (const SentMsgRecord& sent : channel->SentMessages()) {
        Require(sgtest::ParseJson(sent.payload).isObject(), sent.name + " is not a JSON object");
    }
    RequireNoFixtureFailure();
}

// Types come back in sending order with duplicates kept; messages of other names are skipped.
std::vector<std::string> SentEventTypes(const std::string& kernelMode)
{
    std::vector<std::string> types;
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel == nullptr) {
        return types;
    }
    for (const SentMsgRecord& sent : channel->SentMessages()) {
        if (sent.name != kEventReportMsg) {
            continue;
        }
        const Json::Value report = sgtest::ParseJson(sent.payload);
        // A missing key reads as a null value, so a report without a kernel mode fails here too.
        Require(report[kKeyKernelMode] == kernelMode, "an event report from " + kernelMode);
        types.push_back(report[kKeyType].asString());
    }
    return types;
}

std::size_t CountSentMessages(const std::string& name)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    std::size_t count = 0;
    if (channel != nullptr) {
        for (const SentMsgRecord& sent : channel->SentMessages()) {
            count += sent.name == name ? 1 : 0;
        }
    }
    return count;
}

}  // namespace sgfuzz
