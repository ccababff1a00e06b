/*
 * Checks how ListenConsoleSocket treats the directory that holds the console's Unix socket. It
 * makes the directory private when it is absent, accepts it again on a second start, and refuses
 * one that is open to others, owned by another user or reached through a link. The tests look at
 * the modes on disk as well as the result, since a refusal must leave the directory as it was.
 */
#include "ConsoleSocket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/Fixture.h"
#include "common/Stranger.h"

namespace {

// Covers the set-id and sticky bits too, so an unexpected one makes a comparison fail.
constexpr mode_t kPermissionBits = 07777;

// The umask a console may be started under, for the object's lifetime.
class ScopedUmask {
public:
    // The umask belongs to the whole process, so no other thread should be creating files
    // meanwhile.
    explicit ScopedUmask(mode_t mask) : m_previous(umask(mask)) {}
    ~ScopedUmask() { umask(m_previous); }

    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

zyn::ConsoleAddress UnixAddress(const std::string& path)
{
    zyn::ConsoleAddress address;
    EXPECT_TRUE(zyn::ParseConsoleAddress("unix:" + path, address)) << path;
    return address;
}

mode_t ModeOf(const std::string& path, mode_t type)
{
    // lstat does not follow a link, so a link in place of the expected directory or socket fails
    // the type check.
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & S_IFMT, type) << path;
    return info.st_mode & kPermissionBits;
}

TEST(ConsoleSocketDirectory, UnderAnOpenUmaskTheDirectoryIsPrivateAndTheSocketOwnerOnly)
{
    sgtest::TempDir dir;
    // With a umask of 0 nothing is masked away, so the private modes have to come from the code
    // itself.
    const ScopedUmask open(0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a directory made for the socket" : "the same directory again");
        const int listener = zyn::ListenConsoleSocket(UnixAddress(dir / "console/agents.sock"));
        ASSERT_GE(listener, 0) << errno;
        EXPECT_EQ(ModeOf(dir / "console", S_IFDIR), 0700U);
        EXPECT_EQ(ModeOf(dir / "console/agents.sock", S_IFSOCK), 0600U);
        // Closing does not remove the socket file, so the second round meets both the directory
        // and an old socket.
        close(listener);
    }
}

TEST(ConsoleSocketDirectory, ADirectoryOthersCanEnterOrOfAnotherUserIsNotUsed)
{
    sgtest::TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;
        bool stranger;  // owned by the stranger's uid
    };
    std::vector<Case> cases = {
        {"open to its group", 0750, false},
        {"open to others for search only", 0701, false},
        {"writable by others", 0703, false},
    };
    if (sgtest::WhyNoStranger().empty()) {
        cases.push_back({"private to another uid", 0700, true});
    } else {
        std::printf("not tried, %s: a directory of another uid\n", sgtest::WhyNoStranger().c_str());
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string consoleDir = dir / test.name;
        sgtest::MakeDirs(consoleDir);
        // Set with chmod because the umask would alter a mode given at creation.
        ASSERT_EQ(chmod(consoleDir.c_str(), test.mode), 0);
        if (test.stranger) {
            ASSERT_EQ(chown(consoleDir.c_str(), sgtest::kStrangerUid, sgtest::kStrangerGid), 0);
        }

        // Cleared so that the EPERM below can only come from this call.
        errno = 0;
        EXPECT_LT(zyn::ListenConsoleSocket(UnixAddress(consoleDir + "/agents.sock")), 0);
        EXPECT_EQ(errno, EPERM);
        EXPECT_FALSE(sgtest::Exists(consoleDir + "/agents.sock"));
        EXPECT_EQ(ModeOf(consoleDir, S_IFDIR), test.mode);
    }
}

TEST(ConsoleSocketDirectory, ALinkInPlaceOfTheDirectoryIsNotFollowed)
{
    sgtest::TempDir dir;
    sgtest::MakeDirs(dir / "elsewhere");
    // The target would pass by itself, which leaves the link as the reason for refusal.
    ASSERT_EQ(chmod((dir / "elsewhere").c_str(), 0700), 0);
    sgtest::Symlink(dir / "elsewhere", dir / "console");

    EXPECT_LT(zyn::ListenConsoleSocket(UnixAddress(dir / "console/agents.sock")), 0);
    EXPECT_FALSE(sgtest::Exists(dir / "elsewhere/agents.sock"));
}

}  // namespace
