/*
 * Checks the helpers that work on directories through descriptors. A base directory is opened
 * first, and its descriptor is then handed to the calls that open, make or remove entries below it
 * by relative name. The cases look at the result through ordinary paths and use a second scratch
 * directory as the place a link must not lead to.
 */
#include "SelfGuardUtil/AgentTreeDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/Fixture.h"

namespace {

// Includes the setuid, setgid and sticky bits, so comparing with 0700 also fails if one of those
// is set.
constexpr mode_t kPermissionBits = 07777;

// symlink_status does not follow a link, so a link to a directory gives false.
bool IsDirItself(const std::string& path)
{
    return std::filesystem::is_directory(std::filesystem::symlink_status(path));
}

TEST(AgentTreeDir, SubDirectoriesAreMadeAndOpenedBelowTheBase)
{
    const sgtest::TempDir dir;
    const CUniqueFd base = OpenAgentDir(dir.Path());
    ASSERT_TRUE(base.Valid());
    EXPECT_FALSE(OpenAgentSubDir(base.Get(), "a/b/c", false).Valid());
    EXPECT_EQ(errno, ENOENT);
    const CUniqueFd made = OpenAgentSubDir(base.Get(), "a/b/c", true);
    ASSERT_TRUE(made.Valid());
    EXPECT_TRUE(IsDirItself(dir / "a/b/c"));
    EXPECT_TRUE(OpenAgentSubDir(base.Get(), "a//b/", false).Valid());
    EXPECT_TRUE(OpenAgentSubDir(base.Get(), "", false).Valid());
}

// A link anywhere below the base is not followed, and nothing is made where it points.
TEST(AgentTreeDir, LinkBelowTheBaseIsNeverFollowed)
{
    for (const char* linked : {"a", "a/b"}) {
        SCOPED_TRACE(linked);
        const sgtest::TempDir dir;
        const sgtest::TempDir outside;
        // For "a/b" this makes a real "a" to hold the link; for "a" the parent is the scratch
        // directory itself.
        sgtest::MakeDirs(std::filesystem::path(dir / linked).parent_path());
        sgtest::Symlink(outside.Path(), dir / linked);
        const CUniqueFd base = OpenAgentDir(dir.Path());
        for (const bool create : {false, true}) {
            EXPECT_FALSE(OpenAgentSubDir(base.Get(), "a/b/c", create).Valid());
        }
        // Had the link been followed with create set, "b/c" or "c" would now stand here.
        EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    }
}

TEST(AgentTreeDir, PrivateDirectoryIsNewOwnAndRemovedWithItsFiles)
{
    const sgtest::TempDir dir;
    const CUniqueFd base = OpenAgentDir(dir.Path());
    std::string first;
    std::string second;
    const CUniqueFd one = MakePrivateDir(base.Get(), "download", first);
    const CUniqueFd two = MakePrivateDir(base.Get(), "download", second);
    ASSERT_TRUE(one.Valid());
    ASSERT_TRUE(two.Valid());
    EXPECT_NE(first, second);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first.rfind(".download.", 0), 0u) << first;
    struct stat info {};
    ASSERT_EQ(stat((dir / first).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & kPermissionBits, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());

    sgtest::WriteFile(dir / first + "/image", "bytes");
    const sgtest::TempDir outside;
    sgtest::WriteFile(outside / "kept", "kept");
    sgtest::Symlink(outside / "kept", dir / first + "/link");
    EXPECT_TRUE(RemovePrivateDir(base.Get(), first));
    EXPECT_FALSE(sgtest::Exists(dir / first));
    EXPECT_EQ(sgtest::ReadFile(outside / "kept"), "kept");
    // Removing a directory that is gone counts as success, so a cleanup may be repeated.
    EXPECT_TRUE(RemovePrivateDir(base.Get(), first)) << "already gone";
}

TEST(AgentTreeDir, ParentOfAPathIsOpenedWithTheLastPartAsName)
{
    const sgtest::TempDir dir;
    std::string name;
    EXPECT_TRUE(OpenParentDir(dir / "file", name).Valid());
    EXPECT_EQ(name, "file");
    // None of these ends in a name that could stand for an entry in its parent.
    for (const std::string& path : {std::string(), dir.Path() + "/", dir / "..", dir / "."}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(OpenParentDir(path, name).Valid());
        EXPECT_EQ(errno, ENOENT);
    }
}

}  // namespace
