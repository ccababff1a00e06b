/*
 * Starts real shell programs and inspects what they report about themselves, then checks path,
 * executable and disk-space helpers. Started programs run on their own, so their scripts write
 * results into a temporary directory and create or rename a marker file last; the test polls for
 * that marker before reading the rest. Overrides for the executable path and the free space
 * replace the real values in some tests and are reset after each one.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "common/Fixture.h"

namespace {

using zyn::CToolUtil;

constexpr char kShell[] = "/bin/sh";
constexpr char kDoneFile[] = "done";
constexpr std::chrono::milliseconds kChildLimit{5000};
constexpr std::chrono::milliseconds kPollStep{10};
constexpr uint64_t kMiB = 1024 * 1024;

// The started program writes its results, then renames a marker into place last.
bool WaitForFile(const std::string& path)
{
    // A steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (!sgtest::Exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// What an agent process may do to its own signals: ignore SIGPIPE and SIGCHLD and block a
// signal on the calling thread. Restored when the scope ends.
class AgentSignalState {
public:
    AgentSignalState()
    {
        // Ignored signals and the blocked mask survive both fork and exec, so a started program
        // would inherit them unless the start resets them.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_oldPipe);
        sigaction(SIGCHLD, &ignore, &m_oldChild);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blocked, &m_oldMask);
    }
    // pthread_sigmask changes the calling thread alone, so the object has to end on the thread
    // that created it.
    ~AgentSignalState()
    {
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
        sigaction(SIGCHLD, &m_oldChild, nullptr);
        sigaction(SIGPIPE, &m_oldPipe, nullptr);
    }

    // A copy would restore the saved state a second time, possibly after it had been changed
    // again.
    AgentSignalState(const AgentSignalState&) = delete;
    AgentSignalState& operator=(const AgentSignalState&) = delete;

private:
    struct sigaction m_oldPipe {};
    struct sigaction m_oldChild {};
    sigset_t m_oldMask{};
};

class ToolUtilTest : public ::testing::Test {
protected:
    // Without this, an application path or free space set by one test would still apply in the
    // next.
    void TearDown() override { zyn::test::ResetAll(); }

    sgtest::TempDir m_dir;
};

TEST_F(ToolUtilTest, ProgramThatCannotRunIsNotStarted)
{
    sgtest::WriteFile(m_dir / "not-executable", "#!/bin/sh\n");
    // Four different reasons to refuse: no such file, a file not marked executable, a directory,
    // and an empty path.
    const std::string programs[] = {m_dir / "missing", m_dir / "not-executable", m_dir.Path(), ""};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        // No process has a negative id, so finding -7 again shows that a refused start left the
        // output untouched.
        int pid = -7;
        EXPECT_FALSE(CToolUtil::StartProcess(program, m_dir.Path(), {}, &pid, ""));
        EXPECT_EQ(pid, -7);
    }
}

TEST_F(ToolUtilTest, MissingWorkingDirectoryStopsTheStart)
{
    // The shell itself can run, so the failure comes from the directory. The null pointer says
    // that the pid is not wanted.
    EXPECT_FALSE(CToolUtil::StartProcess(kShell, m_dir / "missing", {"-c", "true"}, nullptr, ""));
}

TEST_F(ToolUtilTest, StartedProgramRunsDetachedInItsDirectoryWithItsArguments)
{
    // A descriptor opened without close-on-exec, which the program must not inherit.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // Relative file names land in the working directory, which proves that it was set. "$$" stays
    // the shell's own pid even inside the commands it runs, and field 6 of its stat file is the
    // session id. In the arguments "sh" becomes $0 and "two words" becomes $1, which must arrive
    // unsplit. The rename comes last, so the marker implies that the other files are finished.
    const std::string script =
        "pwd > out; echo \"$1\" >> out; cut -d' ' -f6 /proc/$$/stat > sid;"
        "ls /proc/$$/fd > fds; echo $$ > pid; mv out " +
        std::string(kDoneFile);
    int pid = 0;
    const bool started =
        CToolUtil::StartProcess(kShell, m_dir.Path(), {"-c", script, "sh", "two words"}, &pid, "");
    // Closed after the start and not before, since the descriptor must be open at the moment the
    // program is launched.
    close(leaked);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitForFile(m_dir / kDoneFile));

    // The temporary directory may be reached through a symbolic link, so the expected path is
    // resolved first.
    EXPECT_EQ(sgtest::ReadFile(m_dir / kDoneFile),
              std::filesystem::canonical(m_dir.Path()).string() + "\ntwo words\n");
    EXPECT_EQ(sgtest::ReadFile(m_dir / "pid"), std::to_string(pid) + "\n");
    const std::string sid = zyn::CStringUtil::stringTrimmed(sgtest::ReadFile(m_dir / "sid"));
    // A session other than the test's own means that the program is detached from it.
    EXPECT_NE(sid, std::to_string(getsid(0)));
    const std::vector<std::string> fds =
        zyn::CStringUtil::StringSplit(sgtest::ReadFile(m_dir / "fds"), "\n", true);
    EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(leaked))));
}

TEST_F(ToolUtilTest, StartedProgramNeitherIgnoresNorBlocksAnySignal)
{
    // The kernel's masks of the started shell itself, in hexadecimal, read by the shell's own
    // builtins: a shell blocks every signal while it forks a command.
    const std::string script =
        "while read -r key value; do case $key in SigIgn:|SigBlk:) "
        "echo $key $value;; esac; done < /proc/$$/status > out; mv out " +
        std::string(kDoneFile);
    {
        // Covers just the start, then puts the test's own signals back. Inherited state would show
        // in the masks: bit n-1 stands for signal n, so a blocked SIGUSR1, number 10 on common
        // Linux platforms, would read 200 in hexadecimal.
        const AgentSignalState agent;
        ASSERT_TRUE(CToolUtil::StartProcess(kShell, m_dir.Path(), {"-c", script}, nullptr, ""));
    }
    ASSERT_TRUE(WaitForFile(m_dir / kDoneFile));

    EXPECT_EQ(sgtest::ReadFile(m_dir / kDoneFile),
              "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

// Started by its descriptor, the program runs whatever its path names by then, and still sees
// that path as its name.
TEST_F(ToolUtilTest, ProgramStartedByItsDescriptorIsTheFileThatWasOpened)
{
    // Close-on-exec keeps this descriptor out of unrelated programs started meanwhile.
    const int program = open(kShell, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    const std::string name = m_dir / "UninstallDriver";
    // By the time of the start the path names a different script, so launching by path could not
    // give the shell's output and might leave the "planted" file.
    sgtest::WriteFile(name, "#!/bin/sh\necho planted > planted\n");
    // With "-c" and no further arguments, $0 is the name the shell was started under, so it
    // reveals which name was passed.
    const std::string script = std::string("echo \"$0\" > out; mv out ") + kDoneFile;
    int pid = 0;
    const bool started =
        CToolUtil::StartProcess(program, name, m_dir.Path(), {"-c", script}, &pid, "");
    close(program);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitForFile(m_dir / kDoneFile));
    EXPECT_EQ(sgtest::ReadFile(m_dir / kDoneFile), name + "\n");
    EXPECT_FALSE(sgtest::Exists(m_dir / "planted"));
    EXPECT_GT(pid, 0);
}

TEST_F(ToolUtilTest, LimitTextNamesTheTaskFileTheProgramWritesItsPidTo)
{
    const std::string taskFile = m_dir / "cgroup.procs";
    sgtest::WriteFile(taskFile, "");
    int pid = 0;
    ASSERT_TRUE(CToolUtil::StartProcess(kShell, m_dir.Path(),
                                        {"-c", std::string("touch ") + kDoneFile}, &pid, taskFile));
    ASSERT_TRUE(WaitForFile(m_dir / kDoneFile));
    // The file holds the bare number without a newline, and it is the same pid that the caller
    // received.
    EXPECT_EQ(sgtest::ReadFile(taskFile), std::to_string(pid));
}

TEST_F(ToolUtilTest, DirectoryPartIsEverythingBeforeTheLastSlash)
{
    // The slash itself is dropped, so "/Braxell" gives an empty text just like a name without a
    // slash. A trailing slash counts as the last one: "a/b/" gives "a/b".
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/agent/Braxell", "/opt/agent"},
        {"/Braxell", ""},
        {"Braxell", ""},
        {"a/b/", "a/b"},
        {"", ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        EXPECT_EQ(CToolUtil::GetFileDirPath(item.first), item.second);
    }
}

TEST_F(ToolUtilTest, ApplicationPathIsThisExecutableUnlessSet)
{
    // Resolved to its real path, so that links in the build directory do not cause a mismatch.
    const std::string binary =
        std::filesystem::canonical(std::string(SG_TEST_BIN_DIR) + "/host_tests").string();
    EXPECT_EQ(CToolUtil::GetApplicationFilePath(), binary);
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), CToolUtil::GetFileDirPath(binary));

    // The directory is derived from the path, so overriding the path must move both.
    zyn::test::SetApplicationFilePath("/opt/agent/bin/Braxell");
    EXPECT_EQ(CToolUtil::GetApplicationFilePath(), "/opt/agent/bin/Braxell");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), "/opt/agent/bin");
}

TEST_F(ToolUtilTest, DiskFreeSpaceOfAnExistingPathOnly)
{
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ASSERT_TRUE(CToolUtil::GetSelfDiskFreeSpace(freeBytes, &totalBytes, m_dir.Path()));
    EXPECT_GT(totalBytes, 0U);
    EXPECT_LE(freeBytes, totalBytes);
    // The total is optional, and a path that does not exist makes the query fail.
    EXPECT_FALSE(CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr, m_dir / "missing"));
}

TEST_F(ToolUtilTest, DiskIsFullBelowThirtyTwoMebibytesOfFreeSpace)
{
    struct Case {
        uint64_t freeBytes;
        bool queryOk;
        bool resultOk;
        bool full;
    };
    // The limit is strict: 33,554,431 free bytes count as full, 33,554,432 do not. When the query
    // fails, the call reports failure whatever the byte count.
    const Case cases[] = {
        {32 * kMiB - 1, true, true, true},
        {32 * kMiB, true, true, false},
        {0, true, true, true},
        {64 * kMiB, false, false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.freeBytes);
        zyn::test::SetDiskFreeSpace(item.freeBytes, item.queryOk);
        bool full = false;
        EXPECT_EQ(CToolUtil::IsDiskFull(full), item.resultOk);
        // After a failed query the call promises nothing about the flag, so it is not checked.
        if (item.resultOk) {
            EXPECT_EQ(full, item.full);
        }
    }
}

}  // namespace
