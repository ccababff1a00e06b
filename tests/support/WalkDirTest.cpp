/*
 * Runs WalkDir over temporary directories and checks which entries reach the callback, with what
 * kind, count, pacing and descriptor. The walk hands the callback a plain WalkDirContext pointer,
 * and the callbacks cast it back to the derived context that collects their findings, so a
 * callback and its context type must be paired by hand. The tests read m_nVisited and m_nDirFd
 * from the context, which the walk keeps up to date. Pacing is seen through a CSleepRecorder,
 * which has to exist before the walk starts.
 */
#include "SelfGuardUtil/WalkDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "HostTestControl.h"
#include "common/Fixture.h"

namespace {

constexpr WalkType kNoKinds = static_cast<WalkType>(0);
// OR-ing two enumerators gives an integer, so the mask has to be cast back to WalkType.
constexpr WalkType kBothKinds = static_cast<WalkType>(WALK_TYPE_DIR | WALK_TYPE_FILE);
constexpr int32_t kPacingPeriod = 64;
// More than one pacing period and less than two, so one walk crosses a single boundary, while two
// walks with a shared context reach 200 entries and cross three.
constexpr int kManyEntries = 100;
constexpr mode_t kFifoMode = 0644;

struct Reported {
    std::string dir;
    std::string name;
    WalkType type;
    // Kept for comparing addresses: the callback must get the very context that was passed to
    // WalkDir.
    WalkDirContext* context;
};

// Records what the walk reports and, with a sleep recorder, how many loop sleeps had happened
// when each entry was reported.
class CRecordingContext : public WalkDirContext {
public:
    std::vector<Reported> m_vecReported;
    // Zero means the callback does not stop the walk; otherwise it is the number of reports after
    // which Record returns false.
    std::size_t m_nStopAt = 0;
    // Not owned, and must outlive the walks; null turns the pacing notes off.
    const zyn::test::CSleepRecorder* m_pRecorder = nullptr;
    // Pairs of m_nVisited and the loop sleeps so far, both taken inside the callback, so the order
    // of sleeping and reporting can be checked afterwards.
    std::vector<std::pair<int32_t, std::size_t>> m_vecPacing;
};

// Leaves other kinds of sleep out, so a test that wants no other sleeps has to compare with the
// size of Calls() as well.
std::size_t LoopSleeps(const zyn::test::CSleepRecorder& recorder)
{
    const std::vector<zyn::test::SleepCall> calls = recorder.Calls();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.kind == zyn::test::SleepCall::LOOP;
    }));
}

// The cast is unchecked, so pass this callback only with a CRecordingContext. The entry is stored
// before the limit is tested: with m_nStopAt at 3 the sizes 1 and 2 return true, and size 3
// returns false with the third entry already recorded.
bool Record(const std::string& dir, const std::string& name, WalkDirContext* context, WalkType type)
{
    auto* recording = static_cast<CRecordingContext*>(context);
    recording->m_vecReported.push_back({dir, name, type, context});
    if (recording->m_pRecorder != nullptr) {
        recording->m_vecPacing.emplace_back(recording->m_nVisited,
                                            LoopSleeps(*recording->m_pRecorder));
    }
    return recording->m_nStopAt == 0 || recording->m_vecReported.size() < recording->m_nStopAt;
}

// Without a context the callback has nowhere else to count. The count outlives a test, so the test
// sets it to zero first.
int s_nContextFreeCalls = 0;

bool CountWithoutContext(const std::string&, const std::string&, WalkDirContext* context, WalkType)
{
    EXPECT_EQ(context, nullptr);
    ++s_nContextFreeCalls;
    return true;
}

// Binding creates the socket's file. The ASSERT macros return from this helper alone, so a failure
// here is recorded but the calling test goes on.
void MakeSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero, which comes from the zeroed address
    // because memcpy copies the characters alone.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Closed before the result is asserted, so a failed bind leaks no descriptor. The file stays
    // in the directory after the close.
    close(fd);
    ASSERT_EQ(bound, 0) << path;
}

void MakeFiles(const sgtest::TempDir& dir, int count)
{
    for (int index = 0; index < count; ++index) {
        sgtest::WriteFile(dir / ("file" + std::to_string(index)), "");
    }
}

// A directory is listed in no promised order, so names are sorted before they are compared with a
// fixed list.
std::vector<std::string> SortedNames(const std::vector<Reported>& reported)
{
    std::vector<std::string> names;
    for (const Reported& entry : reported) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WalkDirTest, HiddenEntriesAndSocketsAreNeverReported)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / ".hidden", "");
    sgtest::MakeDirs(dir / ".hiddendir");
    MakeSocket(dir / "sock");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), kFifoMode), 0);
    // The target is not created, so the link leads to nothing that could give it a kind.
    sgtest::Symlink(dir / "gone", dir / "dangling");

    CRecordingContext context;
    // True means the walk ran to its end, not that something was reported.
    EXPECT_TRUE(WalkDir(dir.Path(), Record, &context, kBothKinds));
    EXPECT_TRUE(context.m_vecReported.empty());
    // Hidden names are skipped before counting; the other three are examined.
    EXPECT_EQ(context.m_nVisited, 3);
}

// The directory holds six visible entries, and the count is 6 under each mask, even the empty one:
// the mask filters reports, not what is examined. The link to d1 is reported as a directory, so
// the kind is that of the link's target.
TEST(WalkDirTest, TypeMaskSelectsTheReportedKinds)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "a", "");
    sgtest::WriteFile(dir / "b", "");
    sgtest::MakeDirs(dir / "d1");
    sgtest::MakeDirs(dir / "d2");
    sgtest::Symlink(dir / "d1", dir / "link");
    MakeSocket(dir / "sock");

    const struct {
        WalkType types;
        // Written in sorted order, since SortedNames is what they are compared with.
        std::vector<std::string> names;
    } cases[] = {
        {WALK_TYPE_DIR, {"d1", "d2", "link"}},
        {WALK_TYPE_FILE, {"a", "b"}},
        {kBothKinds, {"a", "b", "d1", "d2", "link"}},
        {kNoKinds, {}},
    };
    for (const auto& maskCase : cases) {
        SCOPED_TRACE(static_cast<int>(maskCase.types));
        // A fresh context for each mask, because the count would otherwise run on from the walk
        // before.
        CRecordingContext context;
        EXPECT_TRUE(WalkDir(dir.Path(), Record, &context, maskCase.types));
        EXPECT_EQ(SortedNames(context.m_vecReported), maskCase.names);
        EXPECT_EQ(context.m_nVisited, 6);
        for (const Reported& entry : context.m_vecReported) {
            EXPECT_EQ(entry.dir, dir.Path());
            EXPECT_EQ(entry.context, &context);
            // The callback gets the one kind of its entry, also when the mask asked for both.
            EXPECT_EQ(entry.type, entry.name[0] == 'd' || entry.name == "link" ? WALK_TYPE_DIR
                                                                               : WALK_TYPE_FILE);
        }
    }
}

// The names of `dir` in the order the file system lists them.
std::vector<std::string> ListedNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The three reported entries are the first three the file system lists.
TEST(WalkDirTest, CallbackStopsTheWalkOnTheThirdEntry)
{
    sgtest::TempDir dir;
    MakeFiles(dir, 10);
    // Listed before the walk, and the directory is left unchanged in between, so both can be
    // expected to see the same order.
    const std::vector<std::string> listed = ListedNames(dir.Path());
    ASSERT_EQ(listed.size(), 10U);

    CRecordingContext context;
    context.m_nStopAt = 3;
    // A stop by the callback gives the same false as a walk that could not start; the count of 3
    // below tells them apart.
    EXPECT_FALSE(WalkDir(dir.Path(), Record, &context, kBothKinds));
    ASSERT_EQ(context.m_vecReported.size(), 3U);
    for (std::size_t index = 0; index < context.m_vecReported.size(); ++index) {
        EXPECT_EQ(context.m_vecReported[index].name, listed[index]) << index;
    }
    EXPECT_EQ(context.m_nVisited, 3);
}

// A missing path, a regular file and a null callback are each refused before an entry is examined,
// as the count of 0 shows.
TEST(WalkDirTest, NothingToWalkFails)
{
    sgtest::TempDir dir;
    sgtest::WriteFile(dir / "file", "");
    CRecordingContext context;
    EXPECT_FALSE(WalkDir(dir / "missing", Record, &context, kBothKinds));
    EXPECT_FALSE(WalkDir(dir / "file", Record, &context, kBothKinds));
    EXPECT_FALSE(WalkDir(dir.Path(), nullptr, &context, kBothKinds));
    EXPECT_EQ(context.m_nVisited, 0);
}

// Two walks share one context: the count runs on across them, and the loop sleep comes at
// counts 63, 127 and 191, before the entry with that count is reported.
TEST(WalkDirTest, SharedContextSleepsAtEvery64thEntry)
{
    sgtest::TempDir dir;
    MakeFiles(dir, kManyEntries);
    zyn::test::CSleepRecorder recorder;

    CRecordingContext context;
    context.m_pRecorder = &recorder;
    EXPECT_TRUE(WalkDir(dir.Path(), Record, &context, kBothKinds));
    EXPECT_TRUE(WalkDir(dir.Path(), Record, &context, kBothKinds));

    ASSERT_EQ(context.m_vecPacing.size(), 2U * kManyEntries);
    for (const auto& [visited, sleeps] : context.m_vecPacing) {
        // At count 62 the division 63 / 64 gives 0 sleeps, at 63 it gives 1 and at 127 it gives 2.
        // A sleep placed after the report would be missing at 63.
        EXPECT_EQ(sleeps, static_cast<std::size_t>((visited + 1) / kPacingPeriod)) << visited;
    }
    EXPECT_EQ(LoopSleeps(recorder), 3U);
    // Equal to the number of loop sleeps, so the walks slept in no other way.
    EXPECT_EQ(recorder.Calls().size(), 3U);
}

// Device and inode together identify a file, as an inode number is unique within one file system
// only. A descriptor of -1 gives false rather than an error.
bool SameFile(int fd, const std::string& path)
{
    struct stat opened {};
    struct stat named {};
    return fd >= 0 && fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Each callback sees the descriptor of the directory its entry was listed in, also after a
// nested walk of its own has ended; outside the walks the context holds none.
class CDescriptorContext : public WalkDirContext {
public:
    std::string m_strRoot;
    std::vector<std::string> m_vecMismatches;
    // Shows that the callbacks ran; without it an empty list of mismatches would also pass when
    // nothing was checked.
    std::size_t m_nChecked = 0;
};

void CheckDescriptor(CDescriptorContext& context, const std::string& dir, const char* when)
{
    ++context.m_nChecked;
    if (!SameFile(context.m_nDirFd, dir)) {
        context.m_vecMismatches.push_back(dir + " " + when);
    }
}

bool CheckInner(const std::string& dir, const std::string&, WalkDirContext* context, WalkType)
{
    CheckDescriptor(*static_cast<CDescriptorContext*>(context), dir, "inner");
    return true;
}

// The nested walk uses the same context and so puts its own directory in m_nDirFd. The second
// check fails if that walk does not give the outer descriptor back.
bool CheckOuter(const std::string& dir, const std::string& name, WalkDirContext* context, WalkType)
{
    auto& checking = *static_cast<CDescriptorContext*>(context);
    CheckDescriptor(checking, dir, "before the nested walk");
    EXPECT_TRUE(WalkDir(dir + "/" + name, CheckInner, context, kBothKinds));
    CheckDescriptor(checking, dir, "after the nested walk");
    return true;
}

TEST(WalkDirTest, CallbackSeesTheDescriptorOfTheListedDirectory)
{
    sgtest::TempDir dir;
    for (const char* sub : {"one", "two"}) {
        sgtest::WriteFile(dir / (std::string(sub) + "/a"), "");
        sgtest::WriteFile(dir / (std::string(sub) + "/b"), "");
    }
    CDescriptorContext context;
    EXPECT_EQ(context.m_nDirFd, -1);

    EXPECT_TRUE(WalkDir(dir.Path(), CheckOuter, &context, WALK_TYPE_DIR));
    EXPECT_EQ(context.m_vecMismatches, std::vector<std::string>());
    // Two checks for each of the two outer entries, and one for each of the two files in both
    // subdirectories: 4 + 4 = 8.
    EXPECT_EQ(context.m_nChecked, 2U * 2U + 2U * 2U);
    EXPECT_EQ(context.m_nDirFd, -1);
}

// The 100 entries pass the 64th, where a walk with a context would have slept once.
TEST(WalkDirTest, WalkWithoutContextIsNotPaced)
{
    sgtest::TempDir dir;
    MakeFiles(dir, kManyEntries);
    zyn::test::CSleepRecorder recorder;
    s_nContextFreeCalls = 0;

    EXPECT_TRUE(WalkDir(dir.Path(), CountWithoutContext, nullptr, kBothKinds));
    EXPECT_EQ(s_nContextFreeCalls, kManyEntries);
    EXPECT_TRUE(recorder.Calls().empty());
}

}  // namespace
