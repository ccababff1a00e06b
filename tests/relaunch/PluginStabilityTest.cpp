/*
 * Determines when a plugin counts as stable: plugin_runtime.data has to hold a usable record under
 * its name, with the same version and a run time of at least 720. The file lies in a temporary
 * client directory, and the tests write it before or between their questions. A
 * CLaunchPluginAfterReboot object reads it for its first question and then keeps the records. The
 * later tests therefore depend on whether they ask the same object again, make a new one or call
 * InitPluginRuntime() themselves.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "RelaunchFixture.h"
#include "common/Fixture.h"
#include "relaunch/LaunchPluginAfterReboot.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";
constexpr char kRuntimeFile[] = "plugin_runtime.data";

class PluginStabilityTest : public ::testing::Test {
protected:
    // Runs while m_client is still alive; the temporary directory and the old client path are
    // dealt with afterwards, when the fixture object is destroyed.
    void TearDown() override { zyn::test::ResetAll(); }

    void WriteRuntime(const std::string& json) const
    {
        sgtest::WriteFile(m_client / kRuntimeFile, json);
    }

    sgtest::ClientDir m_client;
};

// Nested(2) gives {"vexscan": [[]]}. The text is well-formed at any depth, so with a large depth
// the nesting itself is what the reader objects to.
std::string Nested(std::size_t depth)
{
    return R"({"vexscan": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The run time is the figure a judgement rests on, information either way; a missing record or
// another version is why the plugin is not stable, an error.
int LevelOf(const std::string& line)
{
    return line.find(" run time is ") != std::string::npos ? zyn::ZYN_LOG_INFO : zyn::ZYN_LOG_ERROR;
}

TEST_F(PluginStabilityTest, OnlyALongRunOfTheSameVersionIsStable)
{
    struct StabilityCase {
        const char* name;
        std::string runtime;  // the file's text; empty: no file
        const char* version;
        bool stable;
        const char* line;  // the one line logged
    };
    // A missing member gets a default, "" for the version and 0 for the run time, but a member of
    // the wrong type makes the whole record count as absent. One bad record does not spoil the
    // others, and of two records with one name the last wins. The run time is judged at full width
    // but logged as its low 32 bits: 4294967306 is 4294967296 + 10, so the line says 10 although
    // the plugin is stable.
    const StabilityCase cases[] = {
        {"720 is stable", R"({"vexscan": {"version": "1.0", "runtime": 720}})", "1.0", true,
         "vexscan run time is 720"},
        {"719 is not", R"({"vexscan": {"version": "1.0", "runtime": 719}})", "1.0", false,
         "vexscan run time is 719"},
        {"beyond 32 bits", R"({"vexscan": {"version": "1.0", "runtime": 4294967306}})", "1.0", true,
         "vexscan run time is 10"},
        {"other version", R"({"vexscan": {"version": "0.9", "runtime": 9999}})", "1.0", false,
         "launch plugin version 1.0 is not same as 0.9"},
        {"version compared byte for byte", R"({"vexscan": {"version": "1.0", "runtime": 9999}})",
         "1.0\n", false, "launch plugin version 1.0\n is not same as 1.0"},
        {"missing version reads empty", R"({"vexscan": {"runtime": 9999}})", "", true,
         "vexscan run time is 9999"},
        {"missing run time reads 0", R"({"vexscan": {"version": "1.0"}})", "1.0", false,
         "vexscan run time is 0"},
        {"comments",
         "// host agent\n"
         R"({"vexscan": /* now */ {"version": "1.0", "runtime": 720}})",
         "1.0", true, "vexscan run time is 720"},
        {"the last of two records",
         R"({"vexscan": {"version": "0.9", "runtime": 5},)"
         R"( "vexscan": {"version": "1.0", "runtime": 720}})",
         "1.0", true, "vexscan run time is 720"},
        {"no record", R"({"gridcheck": {"version": "1.0", "runtime": 720}})", "1.0", false,
         "can not find plugin vexscan"},
        {"no file", "", "1.0", false, "can not find plugin vexscan"},
        {"not JSON", "vexscan=720", "1.0", false, "can not find plugin vexscan"},
        {"not an object", R"([{"vexscan": {"version": "1.0", "runtime": 720}}])", "1.0", false,
         "can not find plugin vexscan"},
        {"record not an object", R"({"vexscan": 720})", "1.0", false,
         "can not find plugin vexscan"},
        {"version a number", R"({"vexscan": {"version": 1.0, "runtime": 720}})", "1", false,
         "can not find plugin vexscan"},
        {"run time negative", R"({"vexscan": {"version": "1.0", "runtime": -720}})", "1.0", false,
         "can not find plugin vexscan"},
        {"run time a real", R"({"vexscan": {"version": "1.0", "runtime": 720.0}})", "1.0", false,
         "can not find plugin vexscan"},
        {"run time a string", R"({"vexscan": {"version": "1.0", "runtime": "720"}})", "1.0", false,
         "can not find plugin vexscan"},
        {"a bad record leaves the others",
         R"({"gridcheck": 1, "vexscan": {"version": "1.0", "runtime": 720}})", "1.0", true,
         "vexscan run time is 720"},
        // Read up to 10240 bytes: the cut text is no JSON.
        {"beyond the read limit",
         R"({"vexscan": {"version": "1.0", "runtime": 720})" + std::string(10240, ' ') + "}", "1.0",
         false, "can not find plugin vexscan"},
        {"nested past the reader's limit", Nested(5000), "1.0", false,
         "can not find plugin vexscan"},
    };
    for (const StabilityCase& stabilityCase : cases) {
        SCOPED_TRACE(stabilityCase.name);
        if (!stabilityCase.runtime.empty()) {
            WriteRuntime(stabilityCase.runtime);
        }
        const zyn::CLogCapture log;
        // A new object for each row, because one that has answered before would go on using the
        // previous row's records.
        CLaunchPluginAfterReboot relaunch;
        EXPECT_EQ(relaunch.IsPluginStable("vexscan", stabilityCase.version), stabilityCase.stable);
        const sgtest::LogLines lines = sgtest::LinesFrom(log, kLogSource);
        // Stops the test here when no line was logged, since lines[0] would then read past the
        // end.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  (std::pair<int, std::string>(LevelOf(stabilityCase.line), stabilityCase.line)));
        // Without this, the "no file" row would run on the text left by the row before it. The
        // result is ignored because that row has nothing to delete.
        static_cast<void>(std::remove((m_client / kRuntimeFile).c_str()));  // the next case's own
    }
}

TEST_F(PluginStabilityTest, RunTimeFileIsReadOncePerObject)
{
    WriteRuntime(R"({"vexscan": {"version": "1.0", "runtime": 720}})");
    CLaunchPluginAfterReboot relaunch;
    EXPECT_TRUE(relaunch.IsPluginStable("vexscan", "1.0"));
    WriteRuntime(R"({"vexscan": {"version": "1.0", "runtime": 1}})");
    // Still true although the file now says 1: the object answers from the records of its first
    // read. The new object on the next line reads the file itself, finds 1, which is below 720,
    // and says no.
    EXPECT_TRUE(relaunch.IsPluginStable("vexscan", "1.0"));
    EXPECT_FALSE(CLaunchPluginAfterReboot().IsPluginStable("vexscan", "1.0"));
}

// A failed read counts as the one read too: a file that turns up after the first question does not
// change the object's answer.
TEST_F(PluginStabilityTest, MissingRunTimeFileIsNotLookedForAgain)
{
    CLaunchPluginAfterReboot relaunch;
    EXPECT_FALSE(relaunch.IsPluginStable("vexscan", "1.0"));
    WriteRuntime(R"({"vexscan": {"version": "1.0", "runtime": 720}})");
    EXPECT_FALSE(relaunch.IsPluginStable("vexscan", "1.0"));
}

TEST_F(PluginStabilityTest, ReadingAgainReplacesRecordsOfTheSameName)
{
    WriteRuntime(R"({"vexscan": {"version": "1.0", "runtime": 1},)"
                 R"( "gridcheck": {"version": "2.0", "runtime": 720}})");
    CLaunchPluginAfterReboot relaunch;
    relaunch.InitPluginRuntime();
    WriteRuntime(R"({"vexscan": {"version": "1.0", "runtime": 720}})");
    // A direct call reads the file again even though records are already held, and merges instead
    // of starting over. The run time of vexscan goes from 1 to 720, while gridcheck, which the
    // second text lacks, keeps its record from the first.
    relaunch.InitPluginRuntime();
    EXPECT_TRUE(relaunch.IsPluginStable("vexscan", "1.0"));
    EXPECT_TRUE(relaunch.IsPluginStable("gridcheck", "2.0"));
}

}  // namespace
