#include "ConsoleRecord.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Fixture.h"

namespace {

using console::CConsoleRecord;

std::vector<Json::Value> Lines(const std::string& text)
{
    std::vector<Json::Value> lines;
    std::istringstream in(text);
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    for (std::string line; std::getline(in, line);) {
        Json::Value value;
        std::string errors;
        lines.push_back(reader->parse(line.data(), line.data() + line.size(), &value, &errors)
                            ? value
                            : Json::Value());
    }
    return lines;
}

// An earlier run's record: its highest number of each kind, whatever the order, and the line a
// crash cut short; an agent's answer carrying a command's trace id is no command of ours.
TEST(ConsoleRecord, ARecordAlreadyThereIsContinued)
{
    const sgtest::TempDir dir;
    const std::string path = dir / "record.jsonl";
    sgtest::WriteFile(path, R"({"seq":7,"agent":2,"direction":"out","traceId":"console-12"})"
                            "\n"
                            R"({"seq":9,"agent":3,"direction":"event","event":"connected"})"
                            "\n"
                            R"({"seq":8,"agent":1,"direction":"out","traceId":"console-5"})"
                            "\n"
                            R"({"seq":6,"agent":3,"direction":"in","traceId":"console-40"})"
                            "\n"
                            R"({"seq":10,"age)");
    CConsoleRecord record(path);
    ASSERT_TRUE(record.Ready());
    EXPECT_EQ(record.Earlier().lastSeq, 9u);
    EXPECT_EQ(record.Earlier().lastAgent, 3);
    EXPECT_EQ(record.Earlier().lastCommand, 12u);

    record.Event("connected", 4);
    const std::vector<Json::Value> lines = Lines(sgtest::ReadFile(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[4].isNull()) << "the cut line stays as it was, on a line of its own";
    EXPECT_EQ(lines[5]["seq"].asUInt64(), 10u);
    EXPECT_EQ(lines[5]["agent"].asInt(), 4);
}

TEST(ConsoleRecord, WithoutAnEarlierRecordNumberingStartsAtOne)
{
    const sgtest::TempDir dir;
    for (const std::string& path : {dir / "new.jsonl", std::string()}) {
        SCOPED_TRACE(path.empty() ? "no record kept" : "a new record");
        CConsoleRecord record(path);
        EXPECT_EQ(record.Earlier().lastSeq, 0u);
        EXPECT_EQ(record.Earlier().lastAgent, 0);
        EXPECT_EQ(record.Earlier().lastCommand, 0u);
        record.Event("connected", 1);
        if (!path.empty()) {
            const std::vector<Json::Value> lines = Lines(sgtest::ReadFile(path));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0]["seq"].asUInt64(), 1u);
        }
    }
}

}  // namespace
