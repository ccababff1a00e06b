/*
 * Runs directory removal and creation on real trees in temporary directories. Removal has to
 * unlink symbolic links rather than follow them, so the link tests keep a file outside the tree
 * and read it back afterwards.
 */
#include <gtest/gtest.h>

#include "DirUtil.h"
#include "common/Fixture.h"

namespace {

using zyn::CDirUtil;

TEST(DirUtil, RemoveDirRemovesTheTreeButNotWhatItsLinksPointTo)
{
    sgtest::TempDir outside;
    sgtest::WriteFile(outside / "keep/file", "precious");
    sgtest::TempDir dir;
    const std::string tree = dir / "install";
    sgtest::WriteFile(tree + "/kernel/ubuntu/Quorvane.ko.5.15.0", "image");
    sgtest::WriteFile(tree + "/cur_version", "1.0");
    sgtest::MakeDirs(tree + "/empty/deeper");
    // Following dir-link would delete the file kept outside, and a walk that looked up link
    // targets would stumble over the dangling one and leave the tree behind.
    sgtest::Symlink(outside / "keep", tree + "/kernel/dir-link");
    sgtest::Symlink(outside / "keep/file", tree + "/file-link");
    sgtest::Symlink(tree + "/nowhere", tree + "/dangling");

    EXPECT_TRUE(CDirUtil::RemoveDir(tree));
    EXPECT_FALSE(sgtest::Exists(tree));
    EXPECT_EQ(sgtest::ReadFile(outside / "keep/file"), "precious");
}

TEST(DirUtil, RemoveDirOfALinkRemovesOnlyTheLink)
{
    sgtest::TempDir outside;
    sgtest::WriteFile(outside / "file", "precious");
    sgtest::TempDir dir;
    sgtest::Symlink(outside.Path(), dir / "link");
    EXPECT_TRUE(CDirUtil::RemoveDir(dir / "link"));
    EXPECT_FALSE(sgtest::Exists(dir / "link"));
    EXPECT_EQ(sgtest::ReadFile(outside / "file"), "precious");
}

TEST(DirUtil, RemoveDirOfNothingSucceedsAndOfAFileFails)
{
    sgtest::TempDir dir;
    // Nothing to remove counts as done, so removing twice is harmless, but a plain file is refused
    // and stays.
    EXPECT_TRUE(CDirUtil::RemoveDir(dir / "missing"));
    sgtest::WriteFile(dir / "file", "x");
    EXPECT_FALSE(CDirUtil::RemoveDir(dir / "file"));
    EXPECT_TRUE(sgtest::Exists(dir / "file"));
}

TEST(DirUtil, MakeDirPathCreatesMissingParents)
{
    sgtest::TempDir dir;
    EXPECT_TRUE(CDirUtil::MakeDirPath(dir / "a/b/c"));
    EXPECT_TRUE(CDirUtil::IsDir(dir / "a/b/c"));
    // Repeating the call succeeds because existing directories are accepted; a regular file in the
    // path is not.
    EXPECT_TRUE(CDirUtil::MakeDirPath(dir / "a/b/c"));

    sgtest::WriteFile(dir / "file", "x");
    EXPECT_FALSE(CDirUtil::MakeDirPath(dir / "file/sub"));
    EXPECT_FALSE(CDirUtil::IsDir(dir / "file"));
    EXPECT_FALSE(CDirUtil::MakeDirPath(""));
}

}  // namespace
