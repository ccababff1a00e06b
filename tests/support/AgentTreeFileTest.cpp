/*
 * Checks replacing and removing single files by path. Replacement is tried over different things
 * standing at the name, then while another thread keeps reading, and each time the outcome must be
 * the whole new content or the whole old one. Removal is tried on links, files, missing names and
 * directories. Listing the directory afterwards is how the cases find leftover temporary files,
 * and a second scratch directory shows whether a link was followed.
 */
#include "SelfGuardUtil/AgentTreeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SelfGuardUtil/AgentTreeDir.h"
#include "common/Fixture.h"

namespace {

constexpr char kOldContent[] = "old content";
constexpr char kNewContent[] = "new content";

// The order of directory_iterator is unspecified, so the callers compare only with lists of one
// name.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

bool IsLink(const std::string& path)
{
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
}

enum class Planted { NOTHING, OLD_FILE, DANGLING_LINK, LINK_TO_FILE };

struct ReplaceCase {
    const char* name;
    Planted planted;
};

// Whatever stands at the name, the new content ends up in a regular file of its own there and
// nowhere else; no temporary file is left beside it.
TEST(AgentTreeFile, ReplacementLandsAtTheNameWhateverStoodThere)
{
    const ReplaceCase cases[] = {
        {"nothing", Planted::NOTHING},
        {"an old file", Planted::OLD_FILE},
        {"a dangling link", Planted::DANGLING_LINK},
        {"a link to a file elsewhere", Planted::LINK_TO_FILE},
    };
    for (const ReplaceCase& replaceCase : cases) {
        SCOPED_TRACE(replaceCase.name);
        const sgtest::TempDir dir;
        const sgtest::TempDir outside;
        const std::string path = dir / "switch";
        const std::string target = outside / "target";
        switch (replaceCase.planted) {
            case Planted::NOTHING:
                break;
            case Planted::OLD_FILE:
                sgtest::WriteFile(path, kOldContent);
                break;
            case Planted::LINK_TO_FILE:
                sgtest::WriteFile(target, kOldContent);
                sgtest::Symlink(target, path);
                break;
            // The target is never created, so a write that went through the link would make it
            // appear outside.
            case Planted::DANGLING_LINK:
                sgtest::Symlink(target, path);
                break;
        }

        ASSERT_TRUE(ReplaceAgentFile(path, kNewContent));
        EXPECT_FALSE(IsLink(path));
        EXPECT_EQ(sgtest::ReadFile(path), kNewContent);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"switch"});
        if (replaceCase.planted == Planted::LINK_TO_FILE) {
            EXPECT_EQ(sgtest::ReadFile(target), kOldContent);
        } else {
            EXPECT_FALSE(sgtest::Exists(target));
        }
    }
}

TEST(AgentTreeFile, ReplacementFailsOnADirectoryAndLeavesNothingBehind)
{
    const sgtest::TempDir dir;
    // The entry inside keeps the directory from being empty, so it could not be replaced by way of
    // a plain rmdir either.
    sgtest::MakeDirs(dir / "switch/inside");
    EXPECT_FALSE(ReplaceAgentFile(dir / "switch", kNewContent));
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"switch"});
    for (const char* path : {"", "/", "relative/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(ReplaceAgentFile(path, kNewContent));
    }
}

// A reader never sees a part of the file: it is the old content or the new one.
TEST(AgentTreeFileThreads, ReaderSeesTheOldContentOrTheNewNeverAPart)
{
    constexpr int kRewrites = 2000;
    const sgtest::TempDir dir;
    const std::string path = dir / "switch";
    // Both texts have the same length but share no letter, so a short read or a mixture of the two
    // equals neither.
    const std::string first(512, 'a');
    const std::string second(512, 'b');
    // Written before the thread starts, so the reader has a complete file from its first read.
    ASSERT_TRUE(ReplaceAgentFile(path, first));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRewrites; ++i) {
            // Starts with second, since first is already in place; each rewrite therefore changes
            // the content.
            EXPECT_TRUE(ReplaceAgentFile(path, i % 2 == 0 ? second : first));
        }
        done = true;
    });
    int reads = 0;
    int torn = 0;
    // The second condition forces at least one read even if the writer finishes before this loop
    // begins.
    while (!done || reads == 0) {
        const std::string content = sgtest::ReadFile(path);
        torn += content != first && content != second;
        ++reads;
    }
    // The loop above has no fatal assertion, because returning before this join would destroy a
    // joinable thread and end the program.
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(AgentTreeFile, RemovalTakesTheLinkItselfAndLeavesADirectory)
{
    const sgtest::TempDir dir;
    const sgtest::TempDir outside;
    sgtest::WriteFile(outside / "target", kOldContent);
    sgtest::Symlink(outside / "target", dir / "link");
    sgtest::WriteFile(dir / "file", kOldContent);
    sgtest::MakeDirs(dir / "directory");

    EXPECT_TRUE(RemoveAgentFile(dir / "link"));
    EXPECT_TRUE(RemoveAgentFile(dir / "file"));
    EXPECT_TRUE(RemoveAgentFile(dir / "missing"));
    // True does not mean the name is free: a directory is left standing and still reported as
    // success, as is a missing file.
    EXPECT_TRUE(RemoveAgentFile(dir / "directory"));
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"directory"});
    EXPECT_EQ(sgtest::ReadFile(outside / "target"), kOldContent);

    const CUniqueFd fd = OpenAgentDir(dir.Path());
    // The call on a descriptor is stricter than the one on a path and reports the same directory
    // as a failure.
    EXPECT_FALSE(RemoveFileAt(fd.Get(), "directory"));
    EXPECT_TRUE(IsDirectoryAt(fd.Get(), "directory"));
}

}  // namespace
