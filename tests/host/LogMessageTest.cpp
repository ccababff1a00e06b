/*
 * Checks the logger along its two outputs: lines written to a file or standard error, and records
 * handed to the live capture objects. Most tests log through one or two loggers and compare what a
 * capture or the file then holds. The level limit is shared by the loggers and affects writing but
 * not capturing, so the fixture resets it after each test. Failing outputs are tried as well,
 * where logging has to leave errno alone and keep working.
 */
#include "LogMessage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Fixture.h"

namespace {

using zyn::CLogCapture;
using zyn::CLogMessage;
using zyn::LogRecord;

constexpr char kSource[] = "SelfGuardMain";
constexpr std::size_t kLongTextLength = 5000;
constexpr int kWriterThreads = 4;
constexpr int kLinesPerWriter = 200;

// Restores the default level limit whatever a test set.
class LogMessage : public ::testing::Test {
protected:
    // The limit is static and outlives a test's loggers. TearDown also runs after a failed
    // assertion, so a low limit cannot leak into the next test.
    void TearDown() override { CLogMessage::SetMaxLevel(INT_MAX); }
};

class LogMessageThreads : public LogMessage {};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Finds the descriptor by its link target in /proc/self/fd, so the logger does not have to expose
// it. The result is false both when nothing has the path open and when the first match lacks the
// close-on-exec flag. Paths are compared as text, so a relative path or one through a symbolic
// link would not match.
bool IsCloseOnExecOpenFileOf(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // An entry may vanish during the scan; with an error_code the call then yields an empty
        // path instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            const int fd = std::stoi(entry.path().filename().string());
            return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    return false;
}

// Points standard error at a file (nullptr: closes it) until the scope ends.
class ScopedStderr {
public:
    // The duplicate is taken before standard error is replaced, as it is the only way back to the
    // original. Close-on-exec keeps the copy out of executed programs.
    explicit ScopedStderr(const char* path) : m_nSaved(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0))
    {
        // A path that cannot be opened ends like nullptr, with standard error closed.
        const int fd = path != nullptr ? open(path, O_WRONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        } else {
            close(STDERR_FILENO);
        }
    }
    ~ScopedStderr()
    {
        // Works whether descriptor 2 is open or closed at this point: dup2 replaces an open one
        // and recreates a closed one.
        dup2(m_nSaved, STDERR_FILENO);
        close(m_nSaved);
    }

    // A copy would restore and close the same saved descriptor a second time.
    ScopedStderr(const ScopedStderr&) = delete;
    ScopedStderr& operator=(const ScopedStderr&) = delete;

private:
    int m_nSaved;
};

TEST_F(LogMessage, EveryLogCallKeepsTheCallersErrno)
{
    struct Case {
        const char* what;
        const char* stderrPath;
        const char* logFile;
    };
    // The rows make output fail in different places: writing to a closed descriptor gives EBADF,
    // writing to /dev/full gives ENOSPC, and the last path cannot be opened at all.
    const Case cases[] = {
        {"standard error closed", nullptr, nullptr},
        {"standard error full", "/dev/full", nullptr},
        {"log file full", "/dev/null", "/dev/full"},
        {"log file not openable", "/dev/null", "/proc/self/missing/selfguard.log"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        const ScopedStderr redirected(item.stderrPath);
        // Set only after the redirection, whose own system calls may change errno.
        errno = ENOENT;
        CLogMessage logger = item.logFile != nullptr ? CLogMessage(item.logFile) : CLogMessage();
        EXPECT_EQ(errno, ENOENT);
        logger.log(zyn::ZYN_LOG_ERROR, kSource, 1, "install fail %d", 5);
        EXPECT_EQ(errno, ENOENT);
        // A value different from the first one shows that the call keeps what it finds, not one
        // fixed number.
        errno = EPERM;
        logger.WriteLogMessage("fixed text", zyn::ZYN_LOG_INFO);
        EXPECT_EQ(errno, EPERM);
    }
}

TEST_F(LogMessage, CaptureReceivesLevelSourceLineAndFormattedText)
{
    struct Case {
        int level;
        int line;
    };
    const Case cases[] = {{zyn::ZYN_LOG_SEVERE, 10},
                          {zyn::ZYN_LOG_ERROR, 20},
                          {zyn::ZYN_LOG_INFO, 30},
                          {zyn::ZYN_LOG_VERBOSE, 40}};
    CLogMessage logger;
    CLogCapture capture;

    for (const Case& testCase : cases) {
        // The level is passed both as the record's level and as a format argument, so a record
        // paired with another call's text would be noticed.
        logger.log(testCase.level, kSource, testCase.line, "state %d of %s", testCase.level,
                   "quorvane");
    }

    const std::vector<LogRecord> records = capture.Records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t index = 0; index < records.size(); ++index) {
        EXPECT_EQ(records[index].level, cases[index].level);
        EXPECT_EQ(records[index].file, kSource);
        EXPECT_EQ(records[index].line, cases[index].line);
        EXPECT_EQ(records[index].text,
                  "state " + std::to_string(cases[index].level) + " of quorvane");
    }
}

TEST_F(LogMessage, FixedTextIsCapturedWithItsLevel)
{
    CLogMessage logger;
    CLogCapture capture;

    // The percent signs have no arguments behind them: if this text were treated as a format, it
    // would be changed or would read arguments that do not exist.
    logger.WriteLogMessage("100% fixed %s text", zyn::ZYN_LOG_INFO);

    EXPECT_TRUE(capture.Contains("100% fixed %s text", zyn::ZYN_LOG_INFO));
    EXPECT_FALSE(capture.Contains("100% fixed %s text", zyn::ZYN_LOG_ERROR));
    EXPECT_TRUE(capture.Contains("fixed"));
}

TEST_F(LogMessage, HasLineMatchesSourceLevelAndTextTogether)
{
    CLogMessage logger;
    CLogCapture capture;

    // Gives the text "open DEVICE Fail 13", of which the checks look for a part. Each negative
    // check changes just one of source, level and text, so ignoring any of the three makes one of
    // them fail.
    logger.log(zyn::ZYN_LOG_ERROR, kSource, 7, "open DEVICE Fail %d", 13);

    EXPECT_TRUE(capture.HasLine(kSource, zyn::ZYN_LOG_ERROR, "DEVICE Fail 13"));
    EXPECT_FALSE(capture.HasLine("other/Source", zyn::ZYN_LOG_ERROR, "DEVICE Fail 13"));
    EXPECT_FALSE(capture.HasLine(kSource, zyn::ZYN_LOG_INFO, "DEVICE Fail 13"));
    EXPECT_FALSE(capture.HasLine(kSource, zyn::ZYN_LOG_ERROR, "DEVICE Fail 14"));
}

TEST_F(LogMessage, LongTextIsNotCut)
{
    const std::string text(kLongTextLength, 'x');
    CLogMessage logger;
    CLogCapture capture;

    // The expected text has 5002 characters, 5000 plus two brackets; a shorter formatting buffer
    // would lose at least the closing one.
    logger.log(zyn::ZYN_LOG_VERBOSE, kSource, 1, "[%s]", text.c_str());

    ASSERT_EQ(capture.Records().size(), 1U);
    EXPECT_EQ(capture.Records().front().text, "[" + text + "]");
}

TEST_F(LogMessage, EveryLiveCaptureSeesEveryLoggerAndOnlyWhileAlive)
{
    CLogMessage first;
    CLogMessage second;
    CLogCapture outer;
    {
        CLogCapture inner;
        first.log(zyn::ZYN_LOG_INFO, kSource, 1, "one");
        second.log(zyn::ZYN_LOG_INFO, kSource, 2, "two");
        EXPECT_EQ(inner.Records().size(), 2U);
        // Clearing one capture must not touch the other: outer still has "one" and "two" and ends
        // with three records.
        inner.Clear();
        EXPECT_TRUE(inner.Records().empty());
    }
    first.log(zyn::ZYN_LOG_INFO, kSource, 3, "three");

    EXPECT_EQ(outer.Records().size(), 3U);
}

TEST_F(LogMessage, FileLoggerAppendsLinesWithSourceAndLineAndIsCloseOnExec)
{
    sgtest::TempDir dir;
    const std::string path = dir / "selfguard.log";
    // The existing line reveals truncation: after one log call the file must hold two lines, the
    // old one first.
    sgtest::WriteFile(path, "earlier line\n");
    CLogMessage logger(path);

    logger.log(zyn::ZYN_LOG_ERROR, kSource, 77, "install fail %d", 5);

    EXPECT_TRUE(IsCloseOnExecOpenFileOf(path));
    const std::vector<std::string> lines = Lines(sgtest::ReadFile(path));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("[SelfGuardMain:77] install fail 5"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("ERROR"), std::string::npos) << lines[1];
}

TEST_F(LogMessage, LinesAboveTheMaxLevelAreNotWrittenButStillCaptured)
{
    sgtest::TempDir dir;
    const std::string path = dir / "selfguard.log";
    CLogMessage logger(path);
    CLogCapture capture;
    // The limit is inclusive: "kept" is logged at exactly this level and must be written.
    CLogMessage::SetMaxLevel(zyn::ZYN_LOG_ERROR);

    logger.log(zyn::ZYN_LOG_ERROR, kSource, 1, "kept");
    logger.log(zyn::ZYN_LOG_VERBOSE, kSource, 2, "quiet");

    const std::string written = sgtest::ReadFile(path);
    EXPECT_NE(written.find("kept"), std::string::npos);
    EXPECT_EQ(written.find("quiet"), std::string::npos);
    EXPECT_TRUE(capture.Contains("quiet", zyn::ZYN_LOG_VERBOSE));
}

TEST_F(LogMessageThreads, LinesFromManyThreadsStayWhole)
{
    sgtest::TempDir dir;
    const std::string path = dir / "selfguard.log";
    CLogMessage logger(path);
    // No line may be filtered out here, because the count below expects all of them.
    CLogMessage::SetMaxLevel(INT_MAX);
    std::vector<std::thread> writers;

    for (int writer = 0; writer < kWriterThreads; ++writer) {
        // The writer number is captured by value because the loop variable changes while the
        // threads run. The logger is captured by reference, which holds because the threads are
        // joined before it is destroyed.
        writers.emplace_back([&logger, writer] {
            for (int line = 0; line < kLinesPerWriter; ++line) {
                logger.log(zyn::ZYN_LOG_INFO, kSource, line, "writer %d line %d end", writer, line);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }

    const std::vector<std::string> lines = Lines(sgtest::ReadFile(path));
    // Four writers with 200 lines each make 800; a lost line, or two run together, changes the
    // count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriterThreads * kLinesPerWriter));
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("] writer "), std::string::npos) << line;
        // Together with the check above, this finds lines that were cut or mixed: each must
        // contain the start of its message and finish with its end.
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    }
}

TEST_F(LogMessage, UnopenableFileLeavesTheLoggerWorking)
{
    sgtest::TempDir dir;
    // The parent directories do not exist, so the file cannot be opened; records must still reach
    // the capture.
    CLogMessage logger(dir / "missing/dir/selfguard.log");
    CLogCapture capture;

    logger.log(zyn::ZYN_LOG_INFO, kSource, 1, "still logs");

    EXPECT_TRUE(capture.Contains("still logs"));
}

}  // namespace
