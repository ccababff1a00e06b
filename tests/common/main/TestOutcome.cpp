/*
 * Carries one test's verdict from the process that ran it to its parent, through a small text
 * file. In the child a gtest listener gathers skip reasons and writes the file when the test ends;
 * the parent reads it back once the child is gone. Both sides use one table of words, so writer
 * and reader agree.
 */
#include "common/main/TestOutcome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "common/Fixture.h"

namespace sgtest {

namespace {

// The word in the outcome file, and the label gtest prints at a test's end.
struct VerdictName {
    Verdict verdict;
    const char* word;
    const char* label;
};

constexpr VerdictName kVerdictNames[] = {
    {Verdict::PASSED, "passed", "[       OK ] "},
    {Verdict::SKIPPED, "skipped", "[  SKIPPED ] "},
    {Verdict::FAILED, "failed", "[  FAILED  ] "},
};

constexpr bool IsIndexedByVerdict()
{
    for (std::size_t index = 0; index < std::size(kVerdictNames); ++index) {
        // Stops the build when rows and enum values stand in different order, as NameOf uses the
        // value as an index.
        if (static_cast<std::size_t>(kVerdictNames[index].verdict) != index) {
            return false;
        }
    }
    return true;
}
static_assert(IsIndexedByVerdict(), "the names stand in the order of the verdicts");

const VerdictName& NameOf(Verdict verdict)
{
    return kVerdictNames[static_cast<std::size_t>(verdict)];
}

// First line: the verdict; the rest: the skip reasons.
class OutcomeWriter : public testing::EmptyTestEventListener {
public:
    explicit OutcomeWriter(std::string path) : m_path(std::move(path)) {}

    void OnTestPartResult(const testing::TestPartResult& part) override
    {
        if (part.skipped()) {
            const char* file = part.file_name() != nullptr ? part.file_name() : "unknown file";
            m_skipReasons += std::string(file) + ":" + std::to_string(part.line_number()) + ": " +
                             part.message() + "\n";
        }
    }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        const testing::TestResult& result = *info.result();
        const Verdict verdict = result.Failed()    ? Verdict::FAILED
                                : result.Skipped() ? Verdict::SKIPPED
                                                   : Verdict::PASSED;
        FILE* file = std::fopen(m_path.c_str(), "we");
        if (file == nullptr) {
            // With no file to read, the parent counts the test as failed, so a write problem
            // cannot pass for success.
            return;
        }
        std::fprintf(file, "%s\n%s", NameOf(verdict).word, m_skipReasons.c_str());
        std::fclose(file);
    }

private:
    std::string m_path;
    // Not cleared between tests, which suits a process started with one test in its filter and a
    // repeat count of 1.
    std::string m_skipReasons;
};

}  // namespace

void ReportOutcomeWhenAsked()
{
    const char* path = std::getenv(kOutcomeFileVariable);
    if (path == nullptr) {
        return;
    }
    // The writer copies the path into its own string before the variable goes, and gtest's
    // listener list owns the writer.
    testing::UnitTest::GetInstance()->listeners().Append(new OutcomeWriter(path));
    unsetenv(kOutcomeFileVariable);
}

const char* LabelOf(Verdict verdict)
{
    return NameOf(verdict).label;
}

bool ReadOutcome(const std::string& path, TestOutcome& outcome)
{
    const std::string text = ReadFile(path);
    const std::size_t lineEnd = text.find('\n');
    // A text with no newline is no complete verdict line. From "skipped\na.cpp:12: no root\n" come
    // SKIPPED and the reason line; on false, `outcome` is left as it was.
    if (lineEnd == std::string::npos) {
        return false;
    }
    const std::string word = text.substr(0, lineEnd);
    for (const VerdictName& entry : kVerdictNames) {
        if (word == entry.word) {
            outcome.verdict = entry.verdict;
            outcome.skipReasons = text.substr(lineEnd + 1);
            return true;
        }
    }
    return false;
}

}  // namespace sgtest
