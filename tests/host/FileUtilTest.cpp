/*
 * Runs CFileUtil's reading, writing, copying and attribute functions against real files in a
 * temporary directory, against a FIFO and against entries of /proc. The reading tests share one
 * large limit and pass a smaller one where the cut itself is under test. Output variables are
 * often left filled from before, so that a result which was merely not touched cannot pass for a
 * correct one. LargeContent() and Pieces serve the tests of reading in pieces, and ModeOf() those
 * of permissions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "FileUtil.h"
#include "common/Fixture.h"

namespace {

using zyn::CFileUtil;

// 100 MiB, far above the contents read here, so that a read given this limit ends at the end of
// the data.
constexpr std::size_t kLimit = 104857600;
// Read and write for the owner, as the test itself opens both ends.
constexpr mode_t kFifoMode = 0600;
// Five bytes without the terminating zero, which a pipe's buffer takes at once, so the test's own
// write does not wait for a reader.
constexpr char kFifoData[] = "data\n";
// Far more than a read that does not wait takes.
constexpr std::chrono::milliseconds kPromptLimit{2000};

// Masks off the file type: a regular file's 0100750 gives 0750. A failed stat gives 0, which
// matches none of the modes expected below.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(FileUtil, ReadFullFileStopsAtTheLimit)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "f", "0123456789");
    std::string content;
    // Reaching the limit is a success with a shortened result: 4 of the 10 bytes, and true.
    ASSERT_TRUE(CFileUtil::ReadFullFile(dir / "f", content, 4));
    EXPECT_EQ(content, "0123");
    ASSERT_TRUE(CFileUtil::ReadFullFile(dir / "f", content, kLimit));
    EXPECT_EQ(content, "0123456789");
    // The string still holds the ten digits here, so the empty result shows that a failed read
    // clears it.
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir / "missing", content, kLimit));
    EXPECT_EQ(content, "");
}

// A FIFO where a file was expected: without a writer, a blocking open waits for one; with a
// writer that stays, a blocking read waits for more data.
TEST(FileUtilThreads, FifoWhereAFileWasExpectedFailsAtOnce)
{
    sgtest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), kFifoMode), 0);
    // The readers capture the paths by reference, which holds because each result is collected
    // before the test leaves its scope.
    const std::vector<std::pair<const char*, std::function<bool()>>> reads = {
        {"ReadFullFile",
         [&] {
             std::string content;
             return CFileUtil::ReadFullFile(fifo, content, kLimit);
         }},
        {"ReadFileLineToList",
         [&] {
             std::vector<std::string> lines;
             return CFileUtil::ReadFileLineToList(fifo, lines, kLimit);
         }},
        {"CopyFile", [&] { return CFileUtil::CopyFile(fifo, dir / "copy"); }},
        {"ReadFileByChunk",
         [&] {
             return CFileUtil::ReadFileByChunk(fifo, kLimit,
                                               [](const char*, std::size_t) { return true; });
         }},
        {"ReadFileAtOnce",
         [&] {
             std::string content;
             return CFileUtil::ReadFileAtOnce(AT_FDCWD, fifo, content, kLimit);
         }},
    };
    // The two passes block at different places in a reader that waits: without a writer in open,
    // with one in the read after the first data.
    for (const bool withWriter : {false, true}) {
        for (const auto& [name, read] : reads) {
            SCOPED_TRACE(std::string(name) + (withWriter ? " with a writer" : " without one"));
            // Opening both ends never waits on Linux.
            const int writer = withWriter ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
            if (withWriter) {
                // With data already waiting in the FIFO, a reader that accepted it would have
                // something to return, so the failure expected below comes from the kind of file.
                ASSERT_EQ(write(writer, kFifoData, sizeof(kFifoData) - 1),
                          static_cast<ssize_t>(sizeof(kFifoData) - 1));
            }
            // The async policy is needed: a deferred call would run only in get(), and wait_for
            // would not report it as ready.
            std::future<bool> result = std::async(std::launch::async, read);
            const bool prompt = result.wait_for(kPromptLimit) == std::future_status::ready;
            // A reader stuck in its open or read gets a writer and then the end of the data.
            for (const int fd : {open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), writer}) {
                // The non-blocking open for writing gives -1 when nobody has the FIFO open for
                // reading, and the writer is -1 in the first pass. Once both are closed no writer
                // is left, so a stuck read returns and get() below cannot hang.
                if (fd >= 0) {
                    close(fd);
                }
            }
            EXPECT_TRUE(prompt);
            EXPECT_FALSE(result.get());
        }
    }
    // A refused source must not leave an empty destination either.
    EXPECT_FALSE(sgtest::Exists(dir / "copy"));
}

TEST(FileUtil, ProcFileOfSizeZeroIsReadToItsEnd)
{
    std::string content;
    // Such a file reports a size of zero though it has content, so a reader that trusted the size
    // would return nothing. Finding the later Pid line shows that reading went on past the first
    // one.
    ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/status", content, kLimit));
    EXPECT_EQ(content.rfind("Name:", 0), 0U);
    EXPECT_NE(content.find("\nPid:"), std::string::npos);
}

// Longer than several of the reader's 64 KiB pieces, and no piece boundary falls on a line.
std::string LargeContent()
{
    std::string content;
    // Stops with the line that reaches 200000 bytes, just past three full pieces of 65536
    // (196608), so the content takes four.
    for (int line = 0; content.size() < 200000; ++line) {
        content += "line " + std::to_string(line) + " of the large file\n";
    }
    return content;
}

// What the consumer was handed: the data in order, the number of calls and the size of the largest
// one.
struct Pieces {
    std::string joined;
    std::size_t count = 0;
    std::size_t largest = 0;
};

TEST(FileUtil, ReadFileByChunkHandsOverTheFileInPiecesUpToTheLimit)
{
    sgtest::TempDir dir;
    const std::string content = LargeContent();
    sgtest::WriteFile(dir / "f", content);
    constexpr std::size_t kPieceLimit = 64 * 1024;
    // The limits cover the whole file, a cut inside the last piece and a cut inside the first.
    const struct {
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {kLimit, content},
        {content.size() - 7, content.substr(0, content.size() - 7)},
        {5, content.substr(0, 5)},
    };
    for (const auto& limitCase : cases) {
        SCOPED_TRACE(limitCase.limit);
        Pieces pieces;
        ASSERT_TRUE(CFileUtil::ReadFileByChunk(dir / "f", limitCase.limit,
                                               [&pieces](const char* data, std::size_t size) {
                                                   pieces.joined.append(data, size);
                                                   ++pieces.count;
                                                   pieces.largest = std::max(pieces.largest, size);
                                                   return true;
                                               }));
        EXPECT_EQ(pieces.joined, limitCase.expected);
        EXPECT_LE(pieces.largest, kPieceLimit);
        // Division rounded up, so pieces before the last must be full: a limit of 5 gives (5 +
        // 65535) / 65536 = 1, and 200000 bytes give 265535 / 65536 = 4.
        EXPECT_EQ(pieces.count, (limitCase.expected.size() + kPieceLimit - 1) / kPieceLimit);
    }
}

TEST(FileUtil, ReadFileByChunkStopsWhenTheConsumerHasEnough)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "f", LargeContent());
    std::size_t calls = 0;
    // A consumer that returns false ends the reading early without making it a failure: one call,
    // though the content would take four.
    EXPECT_TRUE(CFileUtil::ReadFileByChunk(dir / "f", kLimit, [&calls](const char*, std::size_t) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1U);
    // The count stays at 1 because a file that cannot be opened fails before the consumer is
    // called.
    EXPECT_FALSE(
        CFileUtil::ReadFileByChunk(dir / "missing", kLimit, [&calls](const char*, std::size_t) {
            ++calls;
            return true;
        }));
    EXPECT_EQ(calls, 1U);
}

TEST(FileUtil, ReadFileAtOnceReadsRelativeToTheDirectory)
{
    sgtest::TempDir dir;
    const std::string content = LargeContent();
    sgtest::WriteFile(dir / "sub/large", content);
    sgtest::WriteFile(dir / "sub/small", "one record\n");
    const int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // The limit of 70000 falls in the second 64 KiB piece, so one read of that size is not enough.
    // A missing file and a directory both fail with an empty result.
    const struct {
        const char* path;
        std::size_t limit;
        bool ok;
        std::string expected;
    } cases[] = {
        {"sub/small", kLimit, true, "one record\n"},
        {"sub/large", kLimit, true, content},
        {"sub/large", 70000, true, content.substr(0, 70000)},
        {"sub/missing", kLimit, false, ""},
        {"sub", kLimit, false, ""},
    };
    for (const auto& readCase : cases) {
        SCOPED_TRACE(std::string(readCase.path) + " " + std::to_string(readCase.limit));
        // Filled beforehand to show that the content is replaced on success and cleared on
        // failure.
        std::string read = "stale";
        EXPECT_EQ(CFileUtil::ReadFileAtOnce(dirFd, readCase.path, read, readCase.limit),
                  readCase.ok);
        EXPECT_EQ(read, readCase.expected);
    }
    close(dirFd);
}

TEST(FileUtil, ReadFileAtOnceReadsAProcFileOfOneRecordWhole)
{
    const int procFd = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    std::string whole;
    std::string once;
    ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/cmdline", whole, kLimit));
    ASSERT_TRUE(CFileUtil::ReadFileAtOnce(procFd, "cmdline", once, kLimit));
    close(procFd);
    // Without this, two empty results would count as equal.
    EXPECT_FALSE(once.empty());
    EXPECT_EQ(once, whole);
}

TEST(FileUtil, LinesAreSplitAtLineFeedsAndALastLineWithoutOneCounts)
{
    // An empty file has no lines, while two line feeds make two empty ones. Only the line feed
    // splits, so a carriage return before it stays in the line.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"Quorvane 16384 0 - Live 0x0\r\n", {"Quorvane 16384 0 - Live 0x0\r"}},
    };
    sgtest::TempDir dir;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        sgtest::WriteFile(dir / "lines", item.first);
        // The old entry must be gone afterwards: the list is replaced, not appended to.
        std::vector<std::string> lines{"stale"};
        ASSERT_TRUE(CFileUtil::ReadFileLineToList(dir / "lines", lines, kLimit));
        EXPECT_EQ(lines, item.second);
    }
}

TEST(FileUtil, WriteNewFileReplacesTheWholeContent)
{
    sgtest::TempDir dir;
    // The first content is the longer one, so a write that did not truncate would leave its tail
    // behind "short".
    ASSERT_TRUE(CFileUtil::WriteNewFile(dir / "f", "a longer first content", false));
    ASSERT_TRUE(CFileUtil::WriteNewFile(dir / "f", "short", true));
    EXPECT_EQ(sgtest::ReadFile(dir / "f"), "short");
    // The parent directory is not created for the caller.
    EXPECT_FALSE(CFileUtil::WriteNewFile(dir / "missing/f", "x", false));
}

TEST(FileUtil, CopyKeepsContentAndExecutePermission)
{
    sgtest::TempDir dir;
    // The literal is split because the E would otherwise be read as a further hex digit of the
    // escape. The length of 11 is given since the zero byte would end the string after four.
    sgtest::WriteFile(dir / "Braxell", std::string("\x7f"
                                                   "ELF\0binary",
                                                   11));
    ASSERT_EQ(chmod((dir / "Braxell").c_str(), 0750), 0);
    // Under this mask a file created with 0750 would come out as 0700, so the mode must be set
    // apart from the creation. The mask belongs to the whole process and is put back before an
    // assertion can leave the test.
    const mode_t oldMask = umask(077);
    const bool copied = CFileUtil::CopyFile(dir / "Braxell", dir / "UninstallDriver");
    umask(oldMask);
    ASSERT_TRUE(copied);
    EXPECT_EQ(sgtest::ReadFile(dir / "UninstallDriver"), sgtest::ReadFile(dir / "Braxell"));
    EXPECT_EQ(ModeOf(dir / "UninstallDriver"), 0750U);
    EXPECT_FALSE(CFileUtil::CopyFile(dir / "missing", dir / "copy"));
    EXPECT_FALSE(sgtest::Exists(dir / "copy"));
}

TEST(FileUtil, SetExecPremissionAddsExecuteForEveryone)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "f", "x");
    ASSERT_EQ(chmod((dir / "f").c_str(), 0600), 0);
    ASSERT_TRUE(CFileUtil::SetExecPremission(dir / "f"));
    // 0600 with 0111 added gives 0711: the read and write bits stay as they were.
    EXPECT_EQ(ModeOf(dir / "f"), 0711U);
    EXPECT_FALSE(CFileUtil::SetExecPremission(dir / "missing"));
}

TEST(FileUtil, IsFileAndRemoveFileTellEntriesApart)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "f", "x");
    sgtest::Symlink(dir / "f", dir / "link");
    EXPECT_TRUE(CFileUtil::IsFile(dir / "f"));
    // A link is judged by its target, so this must come before the target is removed.
    EXPECT_TRUE(CFileUtil::IsFile(dir / "link"));
    EXPECT_FALSE(CFileUtil::IsFile(dir.Path()));
    EXPECT_FALSE(CFileUtil::IsFile(dir / "missing"));
    EXPECT_TRUE(CFileUtil::RemoveFile(dir / "f"));
    EXPECT_FALSE(CFileUtil::RemoveFile(dir / "f"));
}

TEST(FileUtil, ModificationTimeIsTheFilesOrZero)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "f", "x");
    // The first entry is the access time and the second the modification time; they differ so that
    // a mix-up shows.
    const struct timeval times[2] = {{1600000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes((dir / "f").c_str(), times), 0);
    EXPECT_EQ(CFileUtil::GetFileLastModifiedTime(dir / "f").ToTime_t(), 1700000000);
    EXPECT_EQ(CFileUtil::GetFileLastModifiedTime(dir / "missing").ToTime_t(), 0);
}

}  // namespace
