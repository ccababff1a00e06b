#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DriverContract.h"
#include "HostTestControl.h"
#include "RemovalScene.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "worker/UninstallSelfGuard.h"

extern char** environ;

namespace {

using sgtest::RemovalScene;
using sgtest::UninstallRun;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "UninstallDriverByCmd";
// Put into errorText before a call that must leave it empty; starting from an empty string would
// not show that the call cleared it.
constexpr char kStaleText[] = "text of an earlier step";
// Comes with SELF_GUARD_ERR_NO_UNINSTALL_APP both when the copy fails and when the owner file
// names nothing usable; only the log line about the copy tells the two apart.
constexpr char kNoProgramText[] = "get self guard uninstall app fail";
// A file whose mode even root cannot change: the kernel refuses chmod on a process's own
// proc entries.
constexpr char kUnchangeableFile[] = "/proc/self/status";
// Has to match the "exit 7" of the shell command that the signal test spawns as its own child.
constexpr int kOwnChildStatus = 7;

// Returns the amounts in call order, so that a test compares the whole schedule at once. A pause
// asked for in another unit fails the expectation, but its amount is still added.
std::vector<unsigned long> MillisecondsAsked(const zyn::test::CSleepRecorder& sleeps)
{
    std::vector<unsigned long> amounts;
    for (const SleepCall& call : sleeps.Calls()) {
        EXPECT_EQ(call.kind, SleepCall::MILLISECONDS);
        amounts.push_back(call.amount);
    }
    return amounts;
}

// Turns a list such as "10,13" into the set {10, 13}. An empty list gives an empty set, as the
// first getline already fails; an entry that is no number makes std::stoi throw.
std::set<int> SignalsIn(const std::string& list)
{
    std::set<int> signals;
    std::istringstream entries(list);
    for (std::string entry; std::getline(entries, entry, ',');) {
        signals.insert(std::stoi(entry));
    }
    return signals;
}

// A scene in state 1 whose agent daemon is a copy of the given stand-in.
struct ProgramScene : RemovalScene {
    explicit ProgramScene(const std::string& program) : RemovalScene(SELF_GUARD_STATE_OLD_REMOVED)
    {
        PlaceAgentExecutable(program);
    }
};

TEST(UninstallDriverByCmd, ProgramUnloadsTheDriverInItsCgroupAndItsCopyGoes)
{
    ProgramScene scene(sgtest::UninstallStandIn());
    const sgtest::TempDir cgroup;
    const std::string taskFile = cgroup / "cgroup.procs";
    sgtest::WriteFile(taskFile, "");
    // The task file is an ordinary file of the test, made beforehand because the module does not
    // create a missing one, so the process id written to it can be read back.
    zyn::test::SetCgroupPath(taskFile, true);
    scene.LetUninstallProgramsRun();

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_FALSE(scene.DriverListed());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    const std::vector<UninstallRun> runs = scene.UninstallRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The copy's path is not known in advance, so it is cut from the recorded command line at the
    // first blank. This relies on a path without blanks.
    const std::string program = runs[0].arguments.substr(0, runs[0].arguments.find(' '));
    EXPECT_TRUE(scene.IsUninstallCopyPath(program)) << program;
    EXPECT_EQ(runs[0].arguments, program + " --stopdriver");
    EXPECT_EQ(runs[0].outcome, "unloaded");
    // The file holds the program's own id and nothing else, not even a newline.
    EXPECT_EQ(sgtest::ReadFile(taskFile), std::to_string(runs[0].pid));
    EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    EXPECT_TRUE(sgtest::Exists(scene.agent.ExecutablePath()));
    EXPECT_TRUE(scene.InstallDirIntact()) << "the directory is the caller's to remove";
    // The driver is gone after the first pause, so none of the 3000 ms pauses follows that a
    // program ignoring the request costs.
    EXPECT_EQ(MillisecondsAsked(scene.sleeps), std::vector<unsigned long>{1000});
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "uninstall driver app is " + program));
}

// The agent's signal dispositions and mask, restored on the way out.
class ScopedAgentSignals {
public:
    // An ignored SIGPIPE and a blocked SIGUSR2 would both survive an exec and reach the program,
    // while a caught SIGUSR1 is set back to the default by the exec itself.
    ScopedAgentSignals()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction handle {};
        handle.sa_handler = [](int) {};
        sigaction(SIGPIPE, &ignore, &m_pipe);
        sigaction(SIGUSR1, &handle, &m_user1);
        // A null new action only reads the current one, so SIGCHLD stays as it was and the
        // destructor has nothing to restore for it.
        sigaction(SIGCHLD, nullptr, &m_child);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
    }

    // The whole saved mask is put back instead of unblocking SIGUSR2, which may have been blocked
    // before the test began.
    ~ScopedAgentSignals()
    {
        sigaction(SIGPIPE, &m_pipe, nullptr);
        sigaction(SIGUSR1, &m_user1, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

    ScopedAgentSignals(const ScopedAgentSignals&) = delete;
    ScopedAgentSignals& operator=(const ScopedAgentSignals&) = delete;

    // SIGCHLD as the test found it.
    const struct sigaction& ChildAction() const { return m_child; }

private:
    struct sigaction m_pipe {};
    struct sigaction m_user1 {};
    struct sigaction m_child {};
    sigset_t m_mask{};
};

// The program starts as from a clean shell, and the agent goes on as before: its children
// are still its own to wait for, and the program is never one of them.
TEST(UninstallDriverByCmd, ProgramStartsCleanAndTheAgentKeepsItsSignalsAndChildren)
{
    ProgramScene scene(sgtest::UninstallStandIn());
    const ScopedAgentSignals signals;
    // Opened without O_CLOEXEC, so a plain fork and exec would hand it to the program. It must
    // stay open until the call returns, or the empty descriptor list below would show nothing.
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    scene.LetUninstallProgramsRun();

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
    close(inheritable);

    const std::vector<UninstallRun> runs = scene.UninstallRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].blocked, "");
    const std::set<int> changed = SignalsIn(runs[0].changed);
    // Only these three are looked up, so a signal that was already ignored by whatever started the
    // test run does not fail the test.
    for (const int sig : {SIGPIPE, SIGUSR1, SIGCHLD}) {
        EXPECT_EQ(changed.count(sig), 0u) << "signal " << sig << " reached the program";
    }
    EXPECT_EQ(runs[0].descriptors, "");

    // waitpid on -1 fails with ECHILD only when the process has no child at all, which also rules
    // out a helper process left behind by the start. Clearing errno first ties the value to this
    // call.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the program is no child of the agent";
    EXPECT_EQ(errno, ECHILD);
    struct sigaction child {};
    sigaction(SIGCHLD, nullptr, &child);
    EXPECT_EQ(child.sa_handler, signals.ChildAction().sa_handler);
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
    sigset_t mask;
    // With a null new mask the call only reads the current one, and its first argument has no
    // effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);

    // With SIGCHLD ignored the kernel would reap this child itself, and the wait would fail.
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char command[] = "exit 7";
    char* argv[] = {shell, option, command, nullptr};
    pid_t own = -1;
    ASSERT_EQ(posix_spawn(&own, shell, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kOwnChildStatus);
}

TEST(UninstallDriverByCmd, ProgramThatIgnoresTheRequestIs9AfterTenSeconds)
{
    ProgramScene scene(sgtest::IgnoringUninstallStandIn());
    scene.LetUninstallProgramsRun();

    std::string errorText = kStaleText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL);
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
    const std::vector<UninstallRun> runs = scene.UninstallRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, "ignored");
    EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    // The first pause is followed by three longer ones while the driver stays listed: 1000 + 3 *
    // 3000 = 10000 ms, and only then does the call give up.
    EXPECT_EQ(MillisecondsAsked(scene.sleeps),
              (std::vector<unsigned long>{1000, 3000, 3000, 3000}));
    EXPECT_EQ(scene.sleeps.TotalMilliseconds(), 10000u);
}

// The program file is there and executable, but the kernel cannot run it.
TEST(UninstallDriverByCmd, ProgramThatCannotStartIs117AfterOneSecond)
{
    RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
    sgtest::WriteFile(scene.agent.ExecutablePath(), "no program in here\n");

    std::string errorText = kStaleText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_RUN_UNINSTALL_APP);
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
    EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    // A program that never started costs the first pause but none of the three of 3000 ms, unlike
    // one that runs and ignores the request.
    EXPECT_EQ(MillisecondsAsked(scene.sleeps), std::vector<unsigned long>{1000});
}

// A driver the agent did not install names its own uninstall program, which is no copy.
TEST(UninstallDriverByCmd, OwnerOtherThanTheAgentIsItsOwnUninstallProgramAndStays)
{
    RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
    const std::string program = scene.agent.RootDir() + "/legacy/StopTool";
    // A runnable agent executable is there too, so the recorded path shows that the owner file
    // decided which program ran.
    scene.PlaceAgentExecutable(sgtest::UninstallStandIn());
    sgtest::WriteFile(program, sgtest::ReadFile(scene.agent.ExecutablePath()));
    scene.WriteOwner(program);
    scene.LetUninstallProgramsRun();

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
    const std::vector<UninstallRun> runs = scene.UninstallRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, program + " --stopdriver");
    EXPECT_TRUE(sgtest::Exists(program));
    EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    EXPECT_FALSE(scene.DriverListed());
}

// One way to leave the module without a program. Only the agent's own daemon has to be copied
// first, so copyFailureLogged is true for that case alone.
struct NoProgramCase {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so a case can depend on
    // nothing but the scene passed to it.
    void (*arrange)(RemovalScene& scene);
    bool copyFailureLogged;
};

TEST(UninstallDriverByCmd, WithoutAUsableProgramNothingStarts)
{
    const NoProgramCase cases[] = {
        {"the agent daemon is missing", [](RemovalScene&) {}, true},
        {"the owner names a missing program",
         [](RemovalScene& scene) { scene.WriteOwner(scene.agent.RootDir() + "/legacy/Gone"); },
         false},
        {"the owner names a directory",
         [](RemovalScene& scene) { scene.WriteOwner(scene.agent.AppDir()); }, false},
        {"the owner file is empty", [](RemovalScene& scene) { scene.WriteOwner(""); }, false},
    };
    for (const NoProgramCase& noProgram : cases) {
        SCOPED_TRACE(noProgram.name);
        // Each case needs a new scene, because the one before it ended in
        // SELF_GUARD_STATE_REMOVING.
        RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
        noProgram.arrange(scene);

        std::string errorText;
        EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_NO_UNINSTALL_APP);
        EXPECT_EQ(errorText, kNoProgramText);
        EXPECT_TRUE(scene.DriverListed());
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
        EXPECT_TRUE(scene.UninstallRuns().empty());
        // The call gives up before it starts anything, so it does not even make the pause that
        // follows a start.
        EXPECT_TRUE(scene.sleeps.Calls().empty());
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "copy uninstall driver file fail"),
                  noProgram.copyFailureLogged);
    }
}

// What stands where the copy used to be made is neither run nor written through: the program
// is always a fresh copy in a private directory.
TEST(UninstallDriverByCmd, PlantedProgramAtTheOwnersSideIsNotRun)
{
    // Both variants leave their trace in the outside directory: running the script creates the
    // marker, and so would writing a copy through the dangling link.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "planted script");
        ProgramScene scene(sgtest::UninstallStandIn());
        const sgtest::TempDir outside;
        const std::string planted = scene.agent.AppDir() + "/UninstallDriver";
        const std::string marker = outside / "ran";
        if (dangling) {
            sgtest::Symlink(marker, planted);
        } else {
            sgtest::WriteFile(planted, "#!/bin/sh\necho planted > " + marker + "\n");
            ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
        }
        scene.LetUninstallProgramsRun();

        std::string errorText;
        EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
        const std::vector<UninstallRun> runs = scene.UninstallRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(
            scene.IsUninstallCopyPath(runs[0].arguments.substr(0, runs[0].arguments.find(' '))));
        EXPECT_EQ(runs[0].outcome, "unloaded");
        EXPECT_FALSE(scene.DriverListed());
        EXPECT_FALSE(sgtest::Exists(marker));
        EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
        // symlink_status looks at the link itself; following a dangling link would report that
        // nothing is there.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
        EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    }
}

struct RefusedOwnerCase {
    const char* name;
    mode_t mode;
    uid_t owner;  // kOwnUser: the test's own user
};

// This value is no valid user id, so it cannot clash with a real owner; the loop leaves out the
// chown when it sees it.
constexpr uid_t kOwnUser = static_cast<uid_t>(-1);
// A user id no account uses on a test machine.
constexpr uid_t kOtherUser = 54321;

// An agent executable that someone besides root and the agent's user may have written is not
// copied and run with the agent's rights: the removal fails as a failed copy does.
TEST(UninstallDriverByCmd, RefusedOwnerExecutableIsTheCopyFailure)
{
    // Each row breaks one condition: 0775 adds the write bit of the group, 0757 that of others,
    // and 0755 has neither but the file belongs to somebody else.
    const RefusedOwnerCase cases[] = {
        {"writable by the group", 0775, kOwnUser},
        {"writable by others", 0757, kOwnUser},
        {"owned by another user", 0755, kOtherUser},
    };
    for (const RefusedOwnerCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        // GTEST_SKIP leaves the whole test, so the row that needs root stands last and the two
        // mode rows have run by then.
        if (refused.owner != kOwnUser && geteuid() != 0) {
            GTEST_SKIP() << "giving a file to another user needs root";
        }
        ProgramScene scene(sgtest::UninstallStandIn());
        const std::string owner = scene.agent.ExecutablePath();
        ASSERT_EQ(chmod(owner.c_str(), refused.mode), 0);
        if (refused.owner != kOwnUser) {
            ASSERT_EQ(chown(owner.c_str(), refused.owner, refused.owner), 0);
        }
        scene.LetUninstallProgramsRun();

        std::string errorText;
        EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_NO_UNINSTALL_APP);
        EXPECT_EQ(errorText, kNoProgramText);
        EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "copy uninstall driver file fail"));
        EXPECT_TRUE(scene.UninstallRuns().empty());
        EXPECT_TRUE(scene.DriverListed());
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
        EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
        EXPECT_TRUE(scene.sleeps.Calls().empty());
    }
}

// The old driver program, run as its own uninstall program, is held to the same rule.
TEST(UninstallDriverByCmd, RefusedOldDriverProgramIsNotRun)
{
    RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
    const std::string program = scene.agent.RootDir() + "/legacy/StopTool";
    sgtest::WriteFile(program, sgtest::ReadFile(sgtest::UninstallStandIn()));
    // The same program named by the owner file runs in the test of an owner other than the agent,
    // so the write bits for group and others are what stops it here.
    ASSERT_EQ(chmod(program.c_str(), 0777), 0);
    scene.WriteOwner(program);
    scene.LetUninstallProgramsRun();

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_NO_UNINSTALL_APP);
    EXPECT_EQ(errorText, kNoProgramText);
    EXPECT_TRUE(scene.UninstallRuns().empty());
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_TRUE(sgtest::Exists(program));
}

TEST(UninstallDriverByCmd, ProgramThatCannotBeMadeExecutableIs129)
{
    struct stat info {};
    ASSERT_EQ(stat(kUnchangeableFile, &info), 0);
    // Tries a mode change itself first: where the kernel allows it, the failure this test needs
    // cannot be brought about.
    if (chmod(kUnchangeableFile, info.st_mode | S_IXUSR) == 0) {
        GTEST_SKIP() << "this kernel lets " << kUnchangeableFile << " change its mode";
    }
    RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
    scene.WriteOwner(kUnchangeableFile);

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_EXEC_PERMISSION);
    EXPECT_EQ(errorText, "set exec premission fail for self guard uninstall app");
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
    EXPECT_TRUE(scene.sleeps.Calls().empty());
}

TEST(UninstallDriverByCmd, NoLoadedModuleIsRemovedAtOnce)
{
    RemovalScene scene(SELF_GUARD_STATE_OLD_REMOVED);
    scene.PlaceAgentExecutable(sgtest::UninstallStandIn());
    // An empty module list means that no driver is loaded. The state then goes straight to
    // removed, and the runnable agent executable is neither copied nor started.
    scene.emu.Root().WriteFile(quorvane::kModulesPath, "");

    std::string errorText;
    EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "self guard driver is not install"));
    EXPECT_TRUE(scene.UninstallRuns().empty());
    EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
    EXPECT_TRUE(scene.sleeps.Calls().empty());
}

TEST(UninstallDriverByCmd, ProgramRunsWithoutAUsableCgroupTaskFile)
{
    for (const bool hostTells : {false, true}) {
        SCOPED_TRACE(hostTells ? "task file missing" : "host cannot tell");
        ProgramScene scene(sgtest::UninstallStandIn());
        const sgtest::TempDir cgroup;
        const std::string missing = cgroup / "cgroup.procs";
        // In the first round the host gives no path and the module logs an error; in the second it
        // names a file that does not exist. The cgroup is optional, so the program runs either
        // way.
        zyn::test::SetCgroupPath(hostTells ? missing : "", hostTells);
        scene.LetUninstallProgramsRun();

        std::string errorText;
        EXPECT_EQ(DoUninstallDriverByCmd(errorText), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(scene.UninstallRuns().size(), 1u);
        EXPECT_FALSE(scene.DriverListed());
        EXPECT_FALSE(sgtest::Exists(missing));
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR,
                                    "get cgroup path fail when uninstall self guard"),
                  !hostTells);
    }
}

}  // namespace
