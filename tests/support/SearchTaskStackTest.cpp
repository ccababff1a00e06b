/*
 * Runs the search for a kernel stack that holds a set of keywords over made-up /proc trees and,
 * where the rights allow it, over the machine's own. The table and ordering tests build a tree
 * under a HostRoot, call SearchTaskStack, and compare the returned text and the two log records of
 * a match. Others start WalkDir or a callback directly with a MyWalkDirContext, which carries the
 * keywords in and the visit count, found flag and stack text out. The tree, the sleep recorder and
 * the log capture have to be in place before the search starts.
 */
#include "SelfGuardUtil/SearchTaskStack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FileUtil.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "common/Fixture.h"

namespace {

using TaskStack = sgtest::HostRoot::TaskStack;

constexpr char kLogSource[] = "SelfGuardUtil/SearchTaskStack";
constexpr char kMatchLog[] = "match all keyword in ";
constexpr char kStackLog[] = "stack is ";
constexpr mode_t kFifoMode = 0644;
// Contains the control byte 0x7f, which does not turn up in a stack's frame names. The hex escape
// ends at the "n" because that is no hex digit; a following letter from a to f would become part
// of the escape.
constexpr char kImpossibleKeyword[] = "selfguard-test\x7fno-such-frame";

// A fixture entry outside the numeric tree.
enum class EntryKind { FILE, DIR, FIFO };

struct ExtraEntry {
    std::string systemPath;
    EntryKind kind;
    std::string content;
};

// One search over a tree of its own. expectStackPath is the path as the system sees it, starting
// at /proc; the test puts the temporary root in front. Both expected texts are empty when nothing
// is to be found.
struct SearchCase {
    const char* name;
    std::vector<TaskStack> stacks;
    std::vector<ExtraEntry> extras;
    std::vector<std::string> keywords;
    bool expectFound;
    std::string expectStack;
    std::string expectStackPath;
};

const std::vector<SearchCase>& SearchCases()
{
    // Where a match is expected, a single stack in the tree can give it, so the result does not
    // depend on the order in which the file system lists the entries. In the empty-list case, for
    // instance, process 51 has no stack file, 52 has a directory and 53 a FIFO in its place, which
    // leaves process 50.
    static const std::vector<SearchCase> cases = {
        {"all keywords in one thread",
         {{10, 10, "schedule\n"},
          {20, 21, "Quorvane_read+0x1\nfilter_unhook+0x10\n"},
          {20, 22, "Quorvane_read\n"}},
         {},
         {"Quorvane", "filter_unhook"},
         true,
         "Quorvane_read+0x1\nfilter_unhook+0x10\n",
         "/proc/20/task/21/stack"},
        {"keywords split over two threads",
         {{30, 30, "Quorvane\n"}, {30, 31, "filter_unhook\n"}},
         {},
         {"Quorvane", "filter_unhook"},
         false,
         "",
         ""},
        {"keywords are case-sensitive", {{40, 40, "quorvane\n"}}, {}, {"Quorvane"}, false, "", ""},
        {"empty keyword list matches the one readable stack",
         {{50, 50, "any frame\n"}},
         {{"/proc/51/task/51", EntryKind::DIR, ""},
          {"/proc/52/task/52/stack", EntryKind::DIR, ""},
          {"/proc/53/task/53/stack", EntryKind::FIFO, ""}},
         {},
         true,
         "any frame\n",
         "/proc/50/task/50/stack"},
        {"non-numeric entries are never read",
         {{60, 60, "schedule\n"}},
         {{"/proc/self/task/1/stack", EntryKind::FILE, "Quorvane\n"},
          {"/proc/60/task/main/stack", EntryKind::FILE, "Quorvane\n"},
          {"/proc/61x/task/61/stack", EntryKind::FILE, "Quorvane\n"}},
         {"Quorvane"},
         false,
         "",
         ""},
        {"no stack files at all",
         {},
         {{"/proc/70/task/70", EntryKind::DIR, ""},
          {"/proc/71", EntryKind::DIR, ""},
          {"/proc/modules", EntryKind::FILE, ""}},
         {},
         false,
         "",
         ""},
    };
    return cases;
}

void BuildTree(const sgtest::HostRoot& root, const SearchCase& searchCase)
{
    // Made first so that there is a /proc to walk whatever the case adds, even with an empty stack
    // list.
    sgtest::MakeDirs(root / "/proc");
    root.MakeProcTree(searchCase.stacks);
    for (const ExtraEntry& extra : searchCase.extras) {
        switch (extra.kind) {
            case EntryKind::FILE:
                root.WriteFile(extra.systemPath, extra.content);
                break;
            case EntryKind::DIR:
                sgtest::MakeDirs(root / extra.systemPath);
                break;
            case EntryKind::FIFO:
                // Reading it would block: only regular files may be read.
                sgtest::MakeDirs(
                    std::filesystem::path(root / extra.systemPath).parent_path().string());
                // A failed ASSERT returns from this function only, not from the test that called
                // it, and it needs the function to return void.
                ASSERT_EQ(mkfifo((root / extra.systemPath).c_str(), kFifoMode), 0);
                break;
        }
    }
}

TEST(SearchTaskStackTest, FindsTheThreadWhoseStackHoldsEveryKeyword)
{
    for (const SearchCase& searchCase : SearchCases()) {
        SCOPED_TRACE(searchCase.name);
        const sgtest::HostRoot root;
        BuildTree(root, searchCase);
        // Has to exist before the search so that the pauses the walk makes go to the recorder.
        zyn::test::CSleepRecorder recorder;
        zyn::CLogCapture capture;

        // The stale text shows that a search without a match empties its output.
        std::string stack = "stale";
        EXPECT_EQ(SearchTaskStack(searchCase.keywords, stack), searchCase.expectFound);
        EXPECT_EQ(stack, searchCase.expectStack);
        if (searchCase.expectFound) {
            EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR,
                                        kMatchLog + (root / searchCase.expectStackPath)));
            EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR,
                                        kStackLog + searchCase.expectStack));
            // A match leaves two records, its path and its stack text. More than two would mean
            // that the walk went on past the match or logged something else.
            EXPECT_EQ(capture.Records().size(), 2U);
        } else {
            EXPECT_TRUE(capture.Records().empty());
        }
    }
}

TEST(SearchTaskStackTest, SingleKeywordSearchesLikeAOneKeywordList)
{
    const sgtest::HostRoot root;
    root.MakeProcTree({{10, 10, "schedule\n"}, {10, 11, "filter_unhook+0x10\n"}});

    std::string stack;
    // The explicit std::string selects the overload for a single keyword.
    EXPECT_TRUE(SearchTaskStack(std::string("filter_unhook"), stack));
    EXPECT_EQ(stack, "filter_unhook+0x10\n");
    // The variable still holds the stack found by the search before, so this also checks that a
    // miss clears an earlier result.
    EXPECT_FALSE(SearchTaskStack(std::string("Quorvane"), stack));
    EXPECT_TRUE(stack.empty());
}

bool IsDecimal(const std::string& name)
{
    // The test for empty is needed because all_of is true for an empty range. Comparing with '0'
    // and '9' keeps the check independent of the locale.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char character) {
        return character >= '0' && character <= '9';
    });
}

// The numeric entries of `dir` in the order the file system lists them.
std::vector<std::string> ListedNumericEntries(const std::string& dir)
{
    // The names stay unsorted: the listing order itself is what the caller needs.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (IsDecimal(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// The first stack path holding `keyword`, processes and threads in their listed order.
std::string FirstListedStackWith(const sgtest::HostRoot& root, const std::string& keyword)
{
    for (const std::string& pid : ListedNumericEntries(root / "/proc")) {
        const std::string taskDir = "/proc/" + pid + "/task";
        for (const std::string& tid : ListedNumericEntries(root / taskDir)) {
            const std::string stackPath = taskDir + "/" + tid + "/stack";
            // Returns at the first hit, so a later thread with the same keyword does not matter.
            // The path it gives back is without the temporary root, and an empty text means that
            // no stack holds the keyword.
            if (sgtest::ReadFile(root / stackPath).find(keyword) != std::string::npos) {
                return stackPath;
            }
        }
    }
    return "";
}

// Several threads in several processes match; the walk takes the first one the file system
// lists and ends both the task walk and the process walk there.
TEST(SearchTaskStackTest, SearchStopsAtTheFirstMatchInWalkOrder)
{
    const sgtest::HostRoot root;
    std::vector<TaskStack> stacks;
    // Processes 10 to 15 each get a main thread without the keyword and three threads with it; for
    // process 10 those are 100 to 102. The thread id in the text tells the 18 matching stacks
    // apart, so the returned text shows which thread was taken.
    for (int pid = 10; pid < 16; ++pid) {
        stacks.push_back({pid, pid, "schedule\n"});
        for (int tid = pid * 10; tid < pid * 10 + 3; ++tid) {
            stacks.push_back({pid, tid, "Quorvane " + std::to_string(tid) + "\n"});
        }
    }
    root.MakeProcTree(stacks);
    // Worked out from the finished tree, because the listing order is up to the file system and
    // cannot be written into the test.
    const std::string expectPath = FirstListedStackWith(root, "Quorvane");
    ASSERT_FALSE(expectPath.empty());
    zyn::CLogCapture capture;

    std::string stack;
    EXPECT_TRUE(SearchTaskStack(std::string("Quorvane"), stack));
    EXPECT_EQ(stack, sgtest::ReadFile(root / expectPath));
    EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kMatchLog + (root / expectPath)));
    EXPECT_EQ(capture.Records().size(), 2U);
}

// The nested walks share the context: every process entry and every thread entry is examined
// once, and the non-numeric "self" is counted but not descended into.
TEST(SearchTaskStackTest, SharedContextExaminesEveryEntryOnce)
{
    const sgtest::HostRoot root;
    root.MakeProcTree({{100, 100, "a\n"}, {100, 101, "b\n"}, {200, 200, "c\n"}, {300, 300, "d\n"}});
    root.WriteFile("/proc/self/task/1/stack", "e\n");
    root.WriteFile("/proc/modules", "");

    MyWalkDirContext context;
    // A keyword that none of the stacks holds keeps the walk from stopping early, so the count
    // covers the whole tree.
    context.m_vecKeywords = {kImpossibleKeyword};
    EXPECT_TRUE(WalkDir(root / "/proc", OnProcCallback, &context, WALK_TYPE_DIR));
    EXPECT_FALSE(context.m_bFound);
    EXPECT_TRUE(context.m_strStack.empty());
    // Five entries under /proc (100, 200, 300, self and modules) and four threads (100 and 101,
    // 200, 300). Descending into "self" would add its thread 1 and give ten.
    EXPECT_EQ(context.m_nVisited, 5 + 4);
}

// What happens to thread 10's stack while the walk, having listed the thread, sleeps.
enum class StackFate { KEPT, REMOVED, THREAD_GONE, FIFO_IN_ITS_PLACE, DIR_IN_ITS_PLACE };

// Changes the tree in the middle of a walk. The stack file is removed first for each fate but
// KEPT, because a FIFO or a directory can take its path only once that is free; REMOVED needs
// nothing further and falls to the default branch.
void Befall(const std::string& stackPath, StackFate fate)
{
    if (fate == StackFate::KEPT) {
        return;
    }
    std::filesystem::remove(stackPath);
    switch (fate) {
        case StackFate::THREAD_GONE:
            std::filesystem::remove_all(std::filesystem::path(stackPath).parent_path());
            break;
        case StackFate::FIFO_IN_ITS_PLACE:
            ASSERT_EQ(mkfifo(stackPath.c_str(), kFifoMode), 0);
            break;
        case StackFate::DIR_IN_ITS_PLACE:
            sgtest::MakeDirs(stackPath);
            break;
        default:
            break;
    }
}

// The pacing sleep before thread 10 is examined comes after its task directory was listed:
// whatever then happens to the stack file, the thread is passed over without a sound.
TEST(SearchTaskStackTest, StackThatVanishesBetweenListingAndReadingIsPassedOver)
{
    // The walk counts entries and pauses at certain counts. Starting at 61 brings the pause to the
    // thread's entry in a tree with one process and one thread, where a count from zero would need
    // dozens of entries before it.
    constexpr int32_t kBeforeTheSleep = 61;  // "/proc/10" is 62, its thread 10 is 63
    const struct {
        const char* name;
        StackFate fate;
        bool found;
    } cases[] = {
        {"kept", StackFate::KEPT, true},
        {"removed", StackFate::REMOVED, false},
        {"thread gone", StackFate::THREAD_GONE, false},
        {"fifo in its place", StackFate::FIFO_IN_ITS_PLACE, false},
        {"directory in its place", StackFate::DIR_IN_ITS_PLACE, false},
    };
    for (const auto& fateCase : cases) {
        SCOPED_TRACE(fateCase.name);
        const sgtest::HostRoot root;
        root.MakeProcTree({{10, 10, "Quorvane_ioctl+0x10\n"}});
        const std::string stackPath = root / "/proc/10/task/10/stack";
        zyn::test::CSleepRecorder recorder;
        // Runs while the walk sleeps, which is after the thread was listed and before its stack is
        // read. The callback refers to stackPath, which is declared before the recorder and so
        // outlives it.
        recorder.SetWhileAsleep(
            [&](const zyn::test::SleepCall&) { Befall(stackPath, fateCase.fate); });
        zyn::CLogCapture capture;

        MyWalkDirContext context;
        context.m_nVisited = kBeforeTheSleep;
        context.m_vecKeywords = {"Quorvane"};
        // The return value is left aside; whether the stack was found is read from the context.
        WalkDir(root / "/proc", OnProcCallback, &context, WALK_TYPE_DIR);

        // Exactly one pause shows that the change to the tree did take place, and that it took
        // place once.
        EXPECT_EQ(recorder.CallCount(), 1U);
        EXPECT_EQ(context.m_bFound, fateCase.found);
        EXPECT_EQ(context.m_strStack, fateCase.found ? "Quorvane_ioctl+0x10\n" : "");
        EXPECT_EQ(capture.Records().size(), fateCase.found ? 2U : 0U);
    }
}

// Called by itself, outside any walk, the thread callback still finds the stack by its path.
TEST(SearchTaskStackTest, TaskCallbackOutsideAWalkReadsTheStackByItsPath)
{
    const sgtest::HostRoot root;
    root.MakeProcTree({{10, 11, "Quorvane_read\n"}});
    MyWalkDirContext context;
    context.m_vecKeywords = {"Quorvane"};

    // False is the callback's way to end the walk, here because the match has been made; the
    // result itself is in the context.
    EXPECT_FALSE(OnTaskCallback(root / "/proc/10/task", "11", &context, WALK_TYPE_DIR));
    EXPECT_TRUE(context.m_bFound);
    EXPECT_EQ(context.m_strStack, "Quorvane_read\n");
}

TEST(SearchTaskStackTest, CheckEntryKeepsDecimalNamesOnly)
{
    const struct {
        const char* name;
        bool expected;
    } cases[] = {{"1", true},    {"4194304", true}, {"self", false},
                 {"12a", false}, {"", false},       {"thread-self", false}};
    for (const auto& entryCase : cases) {
        // The name alone decides, so the call works with a null context.
        EXPECT_EQ(CheckEntry("/proc", entryCase.name, nullptr, WALK_TYPE_DIR), entryCase.expected)
            << entryCase.name;
    }
}

bool OwnStackIsReadable()
{
    std::string stack;
    // Tries the calling thread's own stack, which is there as long as this code runs, so a failure
    // points to missing rights or missing kernel support and not to a thread that has ended.
    const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/stack";
    return zyn::CFileUtil::IsFile(path) &&
           zyn::CFileUtil::ReadFullFile(path, stack, kMaxWholeFileSize);
}

// The machine's own /proc; without readable kernel stacks a search cannot find anything, so
// neither result would say something.
class SearchTaskStackRealProcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (!OwnStackIsReadable()) {
            GTEST_SKIP() << "kernel stacks are unreadable here: reading them needs root and a "
                            "kernel with per-thread stack files";
        }
    }

    // Members are constructed before SetUp runs, so the environment is already changed when the
    // fixture checks whether stacks can be read, and it stays so until the test ends.
    const sgtest::ScopedEnv m_realRoot{"OSTRUM_HOST_ROOT", nullptr};
    zyn::test::CSleepRecorder m_recorder;
};

TEST_F(SearchTaskStackRealProcTest, ImpossibleKeywordIsNotFound)
{
    std::string stack = "stale";
    EXPECT_FALSE(SearchTaskStack(std::string(kImpossibleKeyword), stack));
    EXPECT_TRUE(stack.empty());
}

// At least this thread's stack is readable, so an empty keyword list matches.
TEST_F(SearchTaskStackRealProcTest, EmptyKeywordListMatchesAReadableStack)
{
    zyn::CLogCapture capture;
    std::string stack;
    // The type is spelled out because empty braces would fit the overload for a single keyword as
    // well.
    EXPECT_TRUE(SearchTaskStack(std::vector<std::string>(), stack));
    // Which thread matches depends on the machine, so the fixed start of the log line is given
    // without a path.
    EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kMatchLog));
}

}  // namespace
