/*
 * Checks how a driver left by the old program is judged, how a running old program is killed, and
 * how the worker's UninstallOldQuorvane joins these steps into one migration. The tables of
 * look-ups and refusals use a process table that AddOldProcesses fills, while the tests of a real
 * kill start child processes. The state records how far a run came: it stays INIT when no old
 * program is found, is STOPPING_OLD once one is, and ends as OLD_REMOVED when the driver is not
 * the old program's or as REMOVED when the driver is gone. The migration also depends on a lock
 * file that another process may hold.
 */
#include "worker/UninstallOldQuorvane.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "DriverContract.h"
#include "LockHoldingProcess.h"
#include "RemovalScene.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/OtherUser.h"
#include "common/RealChildProcesses.h"
#include "ebpf/EbpfTestSupport.h"
#include "install/InstallPaths.h"
#include "worker/SelfGuardWorker.h"
#include "worker/UninstallSelfGuard.h"

namespace {

using sgtest::RemovalScene;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "UninstallOldQuorvane";

// The digest below belongs to exactly these bytes, so the two have to change together.
constexpr char kBuildSeven[] = "old driver program, build 7";
constexpr char kBuildSevenMd5[] = "2926e15f9c68450e64680fef02a15b09";
// Belongs to no file that these tests write; it only fills the other place in the list of known
// builds.
constexpr char kBuildEightMd5[] = "c5a9b7ef8bb7631cede1c15ada98134b";
// The release is compared with its letter case, as the row with EL6 in capitals shows.
constexpr char kAffectedKernel[] = "2.6.32-754.23.1.el6.x86_64";

// The module takes a process with this stack for one that is unloading its driver at that moment
// and refuses at the first read.
constexpr char kOldUnloadingStack[] = "[<0>] filter_unhook+0x10/0x40\n[<0>] kthread+0x9e/0xb0\n";
constexpr char kPlainStack[] = "[<0>] do_nanosleep+0x67/0x190\n";
// The name in brackets at the end is how the kernel marks a function that lies in a loaded module,
// here the driver.
constexpr char kInDriverStack[] = "[<0>] hook_execve+0x31/0x90 [Quorvane]\n";

// These ids exist only in the process table the tests write, so no real process is ever looked up
// or signalled under them.
constexpr int kOldPid = 501;
constexpr int kSecondOldPid = 502;

// One row of the written process table. The real and the effective user are kept apart because a
// process with only one of them being root does not count as the old program.
struct OldProcess {
    int pid;
    // Its kernel stack file; nullptr: none.
    const char* stack;
    const char* cmdLine;
    unsigned int realUid;
    unsigned int effectiveUid;
    // Put after the old program's path: what the executable's link shows.
    const char* pathSuffix;
};

// The ordinary old program: run by root under both ids, with the exact program path and, unless
// given, no stack file and an empty command line.
OldProcess Old(int pid, const char* stack = nullptr, const char* cmdLine = "")
{
    return OldProcess{pid, stack, cmdLine, 0, 0, ""};
}

// The old program file, run by the given users.
OldProcess OldRunBy(int pid, unsigned int realUid, unsigned int effectiveUid)
{
    return OldProcess{pid, nullptr, "", realUid, effectiveUid, ""};
}

// A process named like the old program whose executable the link names otherwise.
OldProcess OldNamed(int pid, const char* pathSuffix)
{
    return OldProcess{pid, nullptr, "", 0, 0, pathSuffix};
}

// Adds to the processes already in the table, which the logging test uses to get from one old
// program to two. A row without a stack gets no stack file in the sandbox, which is a case of its
// own for the kernel check.
void AddOldProcesses(RemovalScene& scene, const std::vector<OldProcess>& processes)
{
    for (const OldProcess& old : processes) {
        sgtest::FakeProcessUtil::Process process;
        process.name = kSelfGuardDriverName;
        // A suffix of " (deleted)" gives the link text that the kernel shows once the file of a
        // running program has been removed or replaced.
        process.path = scene.OldProgramPath() + old.pathSuffix;
        process.cmdLine = old.cmdLine;
        process.realUid = old.realUid;
        process.effectiveUid = old.effectiveUid;
        scene.processes->Add(old.pid, process);
        if (old.stack != nullptr) {
            scene.emu.Root().WriteFile("/proc/" + std::to_string(old.pid) + "/stack", old.stack);
        }
    }
}

void WriteOldVersion(const RemovalScene& scene, const char* version)
{
    sgtest::WriteFile(scene.agent.InstallDir() + "/cur_version", version);
}

struct OldDriverCase {
    const char* name;
    // The old program's version file and program file; nullptr: none.
    const char* version;
    const char* program;
    // The INI setting of the known old builds; nullptr: not set.
    const char* knownBuilds;
    // nullptr: the sandbox's kernel, which is not affected; "": the release cannot be read.
    const char* release;
    std::vector<OldProcess> processes;
    std::vector<sgtest::HostRoot::TaskStack> taskStacks;
    SELF_GUARD_ERROR code;
    std::string errorText;
    // Pauses between reads of the old program's stack.
    std::size_t stackPauses;
};

// A loaded driver whose owner file is gone belongs to the old driver program: its version, or
// else its digest, and on the affected kernels the kernel stacks decide.
TEST(UninstallOldQuorvane, OldDriverCheckJudgesVersionBuildAndKernel)
{
    const std::string unknownBuild = std::string("Quorvane md5 is ") + kBuildSevenMd5;
    // The wanted digest stands second and has blanks around it, so the row passes only if the list
    // is split at the comma and each entry is trimmed.
    const std::string bothBuilds = std::string(" ") + kBuildEightMd5 + " , " + kBuildSevenMd5;
    const std::string capitalBuild = "2926E15F9C68450E64680FEF02A15B09";
    // Only the first 64 bytes of the version file are read.
    const std::string longVersion = "00_10" + std::string(59, ' ') + "9";
    // longVersion has 5 + 59 = 64 characters before its closing 9, so the 9 is byte 65 and is
    // never read; what is left trims to 00_10. The typed null pointer keeps the rows below short.
    const char* none = nullptr;
    // The first rows vary the version file and, where it is missing, the digest; the later ones
    // fix the version at 00_12, which passes, so that the kernel check alone decides. There, two
    // old programs are refused even without stack files, and an unreadable release is treated like
    // an affected one. Rows hold c_str() pointers, so the strings above must outlive the table.
    const std::vector<OldDriverCase> cases = {
        {"version before 00_11",
         "00_10",
         kBuildSeven,
         none,
         none,
         {},
         {},
         SELF_GUARD_ERR_OLD_VERSION,
         "Quorvane version is 00_10",
         0},
        {"version 00_11", "00_11", none, none, none, {}, {}, SELF_GUARD_ERR_SUCCESS, "", 0},
        {"version file cut at 64 bytes",
         longVersion.c_str(),
         none,
         none,
         none,
         {},
         {},
         SELF_GUARD_ERR_OLD_VERSION,
         "Quorvane version is 00_10",
         0},
        {"version 00_12 among blanks",
         " 00_12\n",
         none,
         none,
         none,
         {},
         {},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
        {"neither version nor program",
         none,
         none,
         none,
         none,
         {},
         {},
         SELF_GUARD_ERR_NO_UNINSTALL_APP,
         "get Quorvane md5 fail",
         0},
        {"build of no setting",
         none,
         kBuildSeven,
         none,
         none,
         {},
         {},
         SELF_GUARD_ERR_OLD_VERSION,
         unknownBuild,
         0},
        {"build the setting names",
         none,
         kBuildSeven,
         bothBuilds.c_str(),
         none,
         {},
         {},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
        {"build the setting names in capitals",
         none,
         kBuildSeven,
         capitalBuild.c_str(),
         none,
         {},
         {},
         SELF_GUARD_ERR_OLD_VERSION,
         unknownBuild,
         0},
        {"affected kernel, nothing in the driver",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {},
         {{10, 10, kPlainStack}},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
        {"affected kernel, old program unloading",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {Old(kOldPid, kOldUnloadingStack)},
         {},
         SELF_GUARD_ERR_BUG_KO,
         "bug ko in 00_11",
         0},
        {"affected kernel, old program elsewhere",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {Old(kOldPid, kPlainStack)},
         {},
         SELF_GUARD_ERR_SUCCESS,
         "",
         2},
        {"affected kernel, old program without stack file",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {Old(kOldPid)},
         {},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
        {"affected kernel, two old programs",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {Old(kOldPid), Old(kSecondOldPid)},
         {},
         SELF_GUARD_ERR_BUG_KO,
         "bug ko in 00_11",
         0},
        {"affected kernel, a task in the driver",
         "00_12",
         none,
         none,
         kAffectedKernel,
         {},
         {{10, 11, kInDriverStack}},
         SELF_GUARD_ERR_BUG_KO,
         "bug ko in 00_11",
         0},
        {"unreadable kernel release, a task in the driver",
         "00_12",
         none,
         none,
         "",
         {},
         {{10, 11, kInDriverStack}},
         SELF_GUARD_ERR_BUG_KO,
         "bug ko in 00_11",
         0},
        {"unaffected kernel, whatever the stacks",
         "00_12",
         none,
         none,
         none,
         {Old(kOldPid, kOldUnloadingStack), Old(kSecondOldPid)},
         {{10, 11, kInDriverStack}},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
        {"release that differs in letter case",
         "00_12",
         none,
         none,
         "2.6.32-754.23.1.EL6.x86_64",
         {},
         {{10, 11, kInDriverStack}},
         SELF_GUARD_ERR_SUCCESS,
         "",
         0},
    };
    for (const OldDriverCase& oldDriver : cases) {
        SCOPED_TRACE(oldDriver.name);
        // A new scene for each row, since a version file, setting or process left from the row
        // before would change the judgement.
        RemovalScene scene;
        scene.RemoveOwnerFile();
        if (oldDriver.version != nullptr) {
            WriteOldVersion(scene, oldDriver.version);
        }
        if (oldDriver.program != nullptr) {
            sgtest::WriteFile(scene.OldProgramPath(), oldDriver.program);
        }
        if (oldDriver.knownBuilds != nullptr) {
            scene.agent.WriteModuleConfig(std::string("known_old_driver_md5=") +
                                          oldDriver.knownBuilds + "\n");
        }
        // Only some rows replace the kernel release, but where they do the replacement has to last
        // until the end of the loop body, which a local object inside the if would not.
        std::unique_ptr<sgtest::ScopedKernelRelease> release;
        if (oldDriver.release != nullptr) {
            // The second argument is false only for an empty release, the row in which the release
            // cannot be read.
            release = std::make_unique<sgtest::ScopedKernelRelease>(oldDriver.release,
                                                                    oldDriver.release[0] != '\0');
        }
        AddOldProcesses(scene, oldDriver.processes);
        scene.emu.Root().MakeProcTree(oldDriver.taskStacks);
        scene.Worker();

        std::string errorText;
        EXPECT_EQ(CheckUninstalling(errorText), oldDriver.code);
        EXPECT_EQ(errorText, oldDriver.errorText);
        // Two pauses mean three reads of the stack. Only the old program with a harmless stack is
        // read again; the other rows are decided without a pause.
        EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 100), oldDriver.stackPauses);
        // The check only judges: whatever its answer, the driver stays loaded and no process is
        // killed.
        EXPECT_TRUE(scene.DriverListed());
        EXPECT_TRUE(scene.processes->KilledPids().empty());
    }
}

TEST(UninstallOldQuorvane, AffectedKernelAndAnUnloadingOldProgramAreLogged)
{
    RemovalScene scene;
    const sgtest::ScopedKernelRelease release(kAffectedKernel);
    AddOldProcesses(scene, {Old(kOldPid, kOldUnloadingStack)});

    // False is the answer that forbids the unloading; true means that nothing stands in its way.
    EXPECT_FALSE(IsUninstallOldQuorvaneBugKo());
    EXPECT_TRUE(
        scene.log.HasLine(kLogSource, SG_LOG_INFO, std::string("is bug sys ") + kAffectedKernel));
    EXPECT_TRUE(
        scene.log.HasLine(kLogSource, SG_LOG_ERROR,
                          std::string("Quorvane is uninstalling, stack is ") + kOldUnloadingStack));
    // The first process keeps its unloading stack, but with two old programs the log now gives
    // their number.
    AddOldProcesses(scene, {Old(kSecondOldPid)});
    EXPECT_FALSE(IsUninstallOldQuorvaneBugKo());
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "there are 2 Quorvane"));
}

// One run of KillOldQuorvane. The state also tells ExpectKillOutcome whether an old program was
// found: INIT stands for none, and the expected log line follows from it.
struct KillCase {
    const char* name;
    std::vector<OldProcess> processes;
    bool killRefused;
    SELF_GUARD_ERROR code;
    const char* errorText;
    SELF_GUARD_STATE state;
    // The ids the kill was tried on, in order; a refused kill is listed as well, although its
    // process survives.
    std::vector<int> killed;
    std::size_t secondsSlept;
};

// In a process table the test writes; a process the kill reaches is gone by the time the
// module looks again, unless the kill is refused.
void ExpectKillOutcome(const KillCase& kill)
{
    RemovalScene scene(SELF_GUARD_STATE_INIT);
    AddOldProcesses(scene, kill.processes);
    scene.processes->SetKillResult(!kill.killRefused);
    // Acts during the module's pause after the kill: the killed processes leave the table, so the
    // next look finds none. When the kill is refused the loop has nothing to go through and the
    // process is found again.
    scene.sleeps.SetWhileAsleep([&scene, &kill](const SleepCall&) {
        for (const int pid : kill.killRefused ? std::vector<int>() : kill.killed) {
            scene.processes->Remove(pid);
        }
    });

    std::string errorText;
    EXPECT_EQ(KillOldQuorvane(errorText), kill.code);
    EXPECT_EQ(errorText, kill.errorText);
    EXPECT_EQ(GetSelfGuardState(), kill.state);
    EXPECT_EQ(scene.processes->KilledPids(), kill.killed);
    // A handle opened to check or signal a process has to be closed on each way out, also when the
    // kill is refused.
    EXPECT_EQ(scene.processes->OpenHandleCount(), 0u);
    EXPECT_EQ(scene.sleeps.CountOf(SleepCall::SECONDS, 1), kill.secondsSlept);
    // Together with the line above, this shows that no pause of another length was asked for.
    EXPECT_EQ(scene.sleeps.CallCount(), kill.secondsSlept);
    EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_INFO, "there is no Quorvane"),
              kill.state == SELF_GUARD_STATE_INIT);
    EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "kill Quorvane fail, last error is "),
              kill.killRefused);
}

// Old programs the module must not or cannot kill, in a process table the test writes.
TEST(UninstallOldQuorvane, OldProgramThatIsNotToBeKilledOrSurvivesIsReported)
{
    // The first three rows end before a kill, so their killed lists are empty and no second is
    // slept. With two old programs the module does not choose between them, and one that runs with
    // --stopdriver is left to finish. The survivor is signalled once and looked at again after one
    // second.
    const KillCase cases[] = {
        {"none runs", {}, false, SELF_GUARD_ERR_SUCCESS, "", SELF_GUARD_STATE_INIT, {}, 0},
        {"two run",
         {Old(kOldPid), Old(kSecondOldPid)},
         false,
         SELF_GUARD_ERR_OLD_PROCESS_COUNT,
         "there are more than 2 Quorvane",
         SELF_GUARD_STATE_STOPPING_OLD,
         {},
         0},
        {"it is stopping its driver",
         {Old(kOldPid, nullptr, "/opt/ostrum/Quorvane/Quorvane --stopdriver")},
         false,
         SELF_GUARD_ERR_OLD_STOPPING,
         "Quorvane is stoping driver",
         SELF_GUARD_STATE_STOPPING_OLD,
         {},
         0},
        {"it survives the kill",
         {Old(kOldPid)},
         true,
         SELF_GUARD_ERR_OLD_ALIVE,
         "Quorvane is still alive after kill",
         SELF_GUARD_STATE_STOPPING_OLD,
         {kOldPid},
         1},
    };
    for (const KillCase& kill : cases) {
        SCOPED_TRACE(kill.name);
        ExpectKillOutcome(kill);
    }
}

// Only the old program file run by root (or the agent's user, root here) is the old program; a
// process anybody named so, or runs as another user, counts for nothing and is left alone.
TEST(UninstallOldQuorvane, ProcessesThatOnlyLookLikeTheOldProgramCountForNothing)
{
    const unsigned int kUser = sgtest::UnusedUid();
    // The first four rows cover both ids wrong and only one of them wrong: the pairs (kUser, 0)
    // and (0, kUser) are turned down like (kUser, kUser). The last two run as root, but a path
    // ending in ".copy" or "/" is not the old program's path.
    const std::vector<OldProcess> others = {
        OldRunBy(kOldPid, kUser, kUser),       OldRunBy(kSecondOldPid, kUser, kUser),
        OldRunBy(kSecondOldPid + 1, kUser, 0), OldRunBy(kSecondOldPid + 2, 0, kUser),
        OldNamed(kSecondOldPid + 3, ".copy"),  OldNamed(kSecondOldPid + 4, "/"),
    };
    // The second and third case hold two processes of the right name. If the look-alike counted,
    // both would end with SELF_GUARD_ERR_OLD_PROCESS_COUNT instead.
    const KillCase cases[] = {
        {"only look-alikes",
         others,
         false,
         SELF_GUARD_ERR_SUCCESS,
         "",
         SELF_GUARD_STATE_INIT,
         {},
         0},
        {"look-alikes beside one stopping its driver",
         {OldRunBy(kOldPid, kUser, kUser), Old(kSecondOldPid, nullptr, "Quorvane --stopdriver")},
         false,
         SELF_GUARD_ERR_OLD_STOPPING,
         "Quorvane is stoping driver",
         SELF_GUARD_STATE_STOPPING_OLD,
         {},
         0},
        {"look-alikes beside the old program, replaced on disk since it started",
         {OldRunBy(kOldPid, kUser, kUser), OldNamed(kSecondOldPid, " (deleted)")},
         false,
         SELF_GUARD_ERR_SUCCESS,
         "",
         SELF_GUARD_STATE_STOPPING_OLD,
         {kSecondOldPid},
         1},
    };
    for (const KillCase& kill : cases) {
        SCOPED_TRACE(kill.name);
        ExpectKillOutcome(kill);
    }
}
TEST(UninstallOldQuorvane, RunningOldProgramIsKilledAndNoOtherProcess)
{
    RemovalScene scene(SELF_GUARD_STATE_INIT);
    scene.PlaceOldProgram(sgtest::UninstallStandIn());
    scene.PlaceAgentExecutable(sgtest::UninstallStandIn());
    sgtest::RealChildProcesses children;
    const pid_t old = children.Start(scene.OldProgramPath());
    const pid_t agent = children.Start(scene.agent.ExecutablePath());
    // Without this check, a process that had already ended by itself would pass as killed further
    // down.
    ASSERT_TRUE(children.IsAlive(old));

    std::string errorText;
    EXPECT_EQ(KillOldQuorvane(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(errorText, "");
    EXPECT_FALSE(children.IsAlive(old));
    EXPECT_TRUE(children.IsAlive(agent));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_STOPPING_OLD)
        << "left to the next step to change";
    EXPECT_EQ(scene.sleeps.CountOf(SleepCall::SECONDS, 1), 1u);
}

struct DecoyCase {
    const char* name;
    // The old program file itself, or a copy of sleep named like it.
    bool oldProgramFile;
    // What each process shows as its argument zero.
    std::vector<const char*> shownNames;
};

// Real processes of an unused uid, as a local user starts them: nothing they do makes the
// migration wait (state 6, codes 110 and 111), and none of them is killed.
TEST(UninstallOldQuorvane, OtherUsersProcessesLikeTheOldProgramNeitherBlockNorDie)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    const DecoyCase cases[] = {
        {"two copies of sleep named Quorvane", false, {"Quorvane", "Quorvane"}},
        {"a copy of sleep claiming to stop its driver", false, {"Quorvane --stopdriver"}},
        {"the old program file, twice", true, {"Quorvane", "Quorvane"}},
        {"the old program file claiming to stop its driver", true, {"Quorvane --stopdriver"}},
    };
    const sgtest::TempDir decoys;
    const std::string sleepCopy = decoys / "Quorvane";
    std::filesystem::copy_file("/bin/sleep", sleepCopy);
    // The copy lies in a directory of the test's own user, and the unused uid has to be able to
    // reach and run it.
    sgtest::OpenPathToOthers(sleepCopy);
    for (const DecoyCase& decoy : cases) {
        SCOPED_TRACE(decoy.name);
        RemovalScene scene(SELF_GUARD_STATE_INIT);
        scene.PlaceOldProgram(sgtest::UninstallStandIn());
        sgtest::OpenPathToOthers(scene.OldProgramPath());
        // On an unaffected kernel the first check would pass whatever is running; only the
        // affected release makes it look at the processes.
        const sgtest::ScopedKernelRelease release(kAffectedKernel);
        sgtest::RealChildProcesses children;
        const std::string program = decoy.oldProgramFile ? scene.OldProgramPath() : sleepCopy;
        std::vector<pid_t> started;
        for (const char* shown : decoy.shownNames) {
            // The first entry becomes argument zero, which the starter of a process chooses freely
            // and which need not match the file that runs. For sleep, 30 is the number of seconds
            // it stays alive.
            started.push_back(children.StartAs(sgtest::UnusedUid(), program, {shown, "30"}));
        }

        EXPECT_TRUE(IsUninstallOldQuorvaneBugKo());
        std::string errorText;
        EXPECT_EQ(KillOldQuorvane(errorText), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_INIT);
        // The whole migration goes through as well and leaves the driver alone, which is why the
        // state ends as OLD_REMOVED.
        EXPECT_EQ(scene.Worker().UninstallOldQuorvane(errorText), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OLD_REMOVED);
        EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "there is no Quorvane"));
        for (const pid_t pid : started) {
            EXPECT_TRUE(children.IsAlive(pid)) << pid;
        }
    }
}

// Children whose old program ends at a chosen moment of the kill, its id going at once to a
// process that is not the old program: what a busy machine may do between a look-up and a kill.
class PidReusingChildren : public sgtest::RealChildProcesses {
public:
    // The two gaps in which an id can change hands: after the process was found but before a
    // handle is held on it, and after the check but before the signal.
    enum Moment { BEFORE_THE_HANDLE, BEFORE_THE_SIGNAL };

    explicit PidReusingChildren(Moment moment) : m_moment(moment) {}

    // Swaps the process before opening, so the handle refers to the successor and the check made
    // while it is held has to turn it down. The id is noted because the signal call below receives
    // only the handle.
    int OpenProcessHandle(int pid) override
    {
        m_nLastPid = pid;
        if (m_moment == BEFORE_THE_HANDLE) {
            Reuse(pid);
        }
        return RealChildProcesses::OpenProcessHandle(pid);
    }

    // Swaps the process after the handle was taken. The handle still refers to the ended process,
    // so a signal sent through it cannot reach the successor.
    bool SignalProcessHandle(int handle, int signal) override
    {
        if (m_moment == BEFORE_THE_SIGNAL) {
            Reuse(m_nLastPid);
        }
        return RealChildProcesses::SignalProcessHandle(handle, signal);
    }

    // Where a kill by id would land.
    bool KillProcess(int pid) override
    {
        // The swap comes first here too, so a module that killed by id would hit the successor,
        // and the test would then find it dead.
        Reuse(pid);
        return RealChildProcesses::KillProcess(pid);
    }

    pid_t Successor() const { return m_nSuccessor; }
    int ReuseError() const { return m_nReuseError; }

private:
    // Ends the old process and starts sleep under the same id; the order matters, as an id can be
    // given again only once it is free. After a success further calls do nothing, so the successor
    // is not replaced in turn, while a failed start leaves the way open for another try.
    void Reuse(pid_t pid)
    {
        if (m_nSuccessor > 0) {
            return;
        }
        End(pid);
        m_nSuccessor = StartAtPid(pid, "/bin/sleep", {"30"});
        // errno is saved at once, because later calls may overwrite it before the test asks.
        m_nReuseError = m_nSuccessor > 0 ? 0 : errno;
    }

    Moment m_moment;
    pid_t m_nLastPid = -1;
    pid_t m_nSuccessor = -1;
    int m_nReuseError = 0;
};

// The kill goes through a handle taken on the process found and checked while the handle is
// held: a process that got the old program's id before the handle fails the check, one that
// got it after is out of the handle's reach.
TEST(UninstallOldQuorvane, ProcessThatReusedTheOldProgramsIdIsNeverKilled)
{
    const struct {
        const char* name;
        PidReusingChildren::Moment moment;
    } cases[] = {
        {"between the look-up and the handle", PidReusingChildren::BEFORE_THE_HANDLE},
        {"between the check and the signal", PidReusingChildren::BEFORE_THE_SIGNAL},
    };
    for (const auto& reuse : cases) {
        SCOPED_TRACE(reuse.name);
        RemovalScene scene(SELF_GUARD_STATE_INIT);
        scene.PlaceOldProgram(sgtest::UninstallStandIn());
        PidReusingChildren children(reuse.moment);
        const pid_t old = children.Start(scene.OldProgramPath());

        std::string errorText;
        // The code is kept for later: where the id could not be chosen the result means nothing,
        // and the test is skipped before looking at it.
        const SELF_GUARD_ERROR code = KillOldQuorvane(errorText);
        // EPERM comes from a missing right to choose ids and ENOSYS from a kernel without clone3;
        // these tell of the machine and not of the module.
        if (children.ReuseError() == EPERM || children.ReuseError() == ENOSYS ||
            children.ReuseError() == EINVAL) {
            GTEST_SKIP() << "this process may not choose the id of a new process (clone3 with "
                            "set_tid needs root): "
                         << std::strerror(children.ReuseError());
        }
        // The successor must really have the old id, or its survival would show nothing.
        ASSERT_EQ(children.Successor(), old) << std::strerror(children.ReuseError());
        EXPECT_EQ(code, SELF_GUARD_ERR_SUCCESS);
        EXPECT_TRUE(children.IsAlive(children.Successor()));
        // Both moments end with the same logged error, that of a process that no longer exists,
        // and still count as success because the old program is gone.
        EXPECT_TRUE(
            scene.log.HasLine(kLogSource, SG_LOG_ERROR,
                              "kill Quorvane fail, last error is " + std::to_string(ESRCH)));
    }
}

// The old program is killed, then started once more to unload its driver, and its files go.
TEST(UninstallOldQuorvane, MigrationStopsTheOldProgramWhichThenUnloadsItsDriver)
{
    RemovalScene scene(SELF_GUARD_STATE_INIT);
    scene.RemoveOwnerFile();
    // Without the owner file the driver counts as the old program's, and version 00_12 then lets
    // it pass the check; an older version would stop the migration there.
    WriteOldVersion(scene, "00_12");
    scene.PlaceOldProgram(sgtest::UninstallStandIn());
    sgtest::RealChildProcesses children;
    const pid_t old = children.Start(scene.OldProgramPath());
    scene.LetUninstallProgramsRun();

    std::string errorText;
    EXPECT_EQ(scene.Worker().UninstallOldQuorvane(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(errorText, "");
    EXPECT_FALSE(children.IsAlive(old));
    const std::vector<sgtest::UninstallRun> runs = scene.UninstallRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The old program runs from its own path, unlike the agent's daemon, which is copied first.
    EXPECT_EQ(runs[0].arguments, scene.OldProgramPath() + " --stopdriver");
    EXPECT_EQ(runs[0].outcome, "unloaded");
    EXPECT_FALSE(scene.DriverListed());
    EXPECT_FALSE(sgtest::Exists(scene.agent.InstallDir()));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(sgtest::Exists(scene.agent.GlobalCfgDir() + "/secguard.lock"));
    // One second follows the kill and 1000 ms follow the start of the unloading program. The
    // driver is gone by then, so the longer pauses are never reached.
    EXPECT_EQ(scene.sleeps.CountOf(SleepCall::SECONDS, 1), 1u);
    EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 1000), 1u);
    EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 3000), 0u);
}

// The expected end of one migration. As programOutcome is null when nothing was started, it also
// gives the number of runs to expect, none or one.
struct MigrationCase {
    const char* name;
    void (*arrange)(RemovalScene& scene);
    SELF_GUARD_ERROR code;
    const char* errorText;
    SELF_GUARD_STATE state;
    bool driverListed;
    bool installDirLeft;
    // The outcome the old program reported, or nullptr when none was started.
    const char* programOutcome;
};

void Unlist(RemovalScene& scene)
{
    scene.emu.Root().WriteFile(quorvane::kModulesPath, "");
}

TEST(UninstallOldQuorvane, MigrationOutcomes)
{
    // A driver that is not the old program's is left alone, directory included, and the state is
    // OLD_REMOVED. With neither owner file nor loaded module there is nothing to unload, but the
    // directory still goes and the state is REMOVED. When the old program ignores the stop, both
    // the driver and the directory stay.
    const MigrationCase cases[] = {
        {"driver of this agent", [](RemovalScene&) {}, SELF_GUARD_ERR_SUCCESS, "",
         SELF_GUARD_STATE_OLD_REMOVED, true, true, nullptr},
        {"no install directory",
         [](RemovalScene& scene) {
             Unlist(scene);
             // The error_code form does not throw; a directory that could not be removed shows up
             // in the installDirLeft check instead.
             std::error_code error;
             std::filesystem::remove_all(scene.agent.InstallDir(), error);
         },
         SELF_GUARD_ERR_SUCCESS, "", SELF_GUARD_STATE_OLD_REMOVED, false, false, nullptr},
        {"no owner file and no module",
         [](RemovalScene& scene) {
             Unlist(scene);
             scene.RemoveOwnerFile();
         },
         SELF_GUARD_ERR_SUCCESS, "", SELF_GUARD_STATE_REMOVED, false, false, nullptr},
        {"old program ignores the stop",
         [](RemovalScene& scene) {
             scene.RemoveOwnerFile();
             WriteOldVersion(scene, "00_12");
             scene.PlaceOldProgram(sgtest::IgnoringUninstallStandIn());
         },
         SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL, "", SELF_GUARD_STATE_REMOVING, true, true, "ignored"},
        {"old program is stopping its driver",
         [](RemovalScene& scene) {
             AddOldProcesses(scene, {Old(kOldPid, nullptr, "Quorvane --stopdriver")});
         },
         SELF_GUARD_ERR_OLD_STOPPING, "Quorvane is stoping driver", SELF_GUARD_STATE_STOPPING_OLD,
         true, true, nullptr},
    };
    for (const MigrationCase& migration : cases) {
        SCOPED_TRACE(migration.name);
        RemovalScene scene(SELF_GUARD_STATE_INIT);
        migration.arrange(scene);
        scene.LetUninstallProgramsRun();

        std::string errorText;
        EXPECT_EQ(scene.Worker().UninstallOldQuorvane(errorText), migration.code);
        EXPECT_EQ(errorText, migration.errorText);
        EXPECT_EQ(GetSelfGuardState(), migration.state);
        EXPECT_EQ(scene.DriverListed(), migration.driverListed);
        EXPECT_EQ(sgtest::Exists(scene.agent.InstallDir()), migration.installDirLeft);
        const std::vector<sgtest::UninstallRun> runs = scene.UninstallRuns();
        // Has to be an ASSERT, since the lines below read the first run without a further check.
        ASSERT_EQ(runs.size(), migration.programOutcome != nullptr ? 1u : 0u);
        if (migration.programOutcome != nullptr) {
            EXPECT_EQ(runs[0].outcome, migration.programOutcome);
        }
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_INFO,
                                    "driver owner is not Quorvane, do not uninstall driver"),
                  migration.state == SELF_GUARD_STATE_OLD_REMOVED);
        // The lock file is gone after each outcome, also when the migration failed or stopped
        // early.
        EXPECT_FALSE(sgtest::Exists(scene.agent.GlobalCfgDir() + "/secguard.lock"));
    }
}

// Refused while another process holds the lock, the migration succeeds once it is free.
TEST(UninstallOldQuorvane, LockHeldByAnotherProcessDefersTheMigration)
{
    RemovalScene scene(SELF_GUARD_STATE_INIT);
    std::string errorText;
    {
        // The inner block sets how long the lock is held: the holder ends with it, and the second
        // attempt below finds the lock free.
        const sgtest::LockHoldingProcess holder(scene.agent.GlobalCfgDir() + "/secguard.lock");
        ASSERT_TRUE(holder.Holds());
        EXPECT_EQ(scene.Worker().UninstallOldQuorvane(errorText), SELF_GUARD_ERR_LOCK_FAIL);
        const std::string prefix = "lock fail, error is ";
        ASSERT_EQ(errorText.compare(0, prefix.size(), prefix), 0) << errorText;
        // The number after the prefix is the system's error code and may differ, so it is only
        // required to be a number other than zero.
        EXPECT_NE(std::stoi(errorText.substr(prefix.size())), 0) << errorText;
        // The lock is taken before anything is changed, so a refused migration leaves the state as
        // it was and can simply be tried again.
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_INIT);
    }
    errorText.clear();
    EXPECT_EQ(scene.Worker().UninstallOldQuorvane(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OLD_REMOVED);
}

// A full removal also begins with the old program. Two running ones stop it with code 110 before
// the driver, the install directory or the recorded version is touched; only the state has moved,
// from ON to STOPPING_OLD.
TEST(UninstallOldQuorvane, RemovalStopsAtOldProgramsItMayNotKill)
{
    RemovalScene scene(SELF_GUARD_STATE_ON);
    AddOldProcesses(scene, {Old(kOldPid), Old(kSecondOldPid)});

    std::string errorText;
    EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, true), SELF_GUARD_ERR_OLD_PROCESS_COUNT);
    EXPECT_TRUE(scene.log.HasLine("UninstallSelfGuard", SG_LOG_ERROR,
                                  "kill old Quorvane fail, error code is 110, error is there are "
                                  "more than 2 Quorvane"));
    EXPECT_TRUE(scene.DriverListed());
    EXPECT_TRUE(scene.InstallDirIntact());
    EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_STOPPING_OLD);
}

}  // namespace
