#include "worker/UninstallSelfGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "DriverContract.h"
#include "HeldStatusCommand.h"
#include "HostTestControl.h"
#include "InstallScene.h"
#include "LockHoldingProcess.h"
#include "RemovalScene.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/EbpfTestSupport.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "host/WaitUntil.h"
#include "kernel/DriverSecGuard.h"
#include "worker/SelfGuardWorker.h"

namespace {

using quorvane::CallKind;
using sgtest::RemovalScene;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "UninstallSelfGuard";
// Laid out like /proc/<pid>/stack for a thread inside the delete_module system call; the bracketed
// tag on the upper frame names the module. The hang check is fed this text.
constexpr char kUnloadStack[] =
    "[<0>] filter_unhook+0x2c/0x80 [Quorvane]\n"
    "[<0>] __do_sys_delete_module+0x1a4/0x2a0\n";

void UnlistDriver(RemovalScene& scene)
{
    // With an empty module list the scene counts the driver as not loaded, so a removal gets past
    // the kernel module and on to the eBPF program or the directory.
    scene.emu.Root().WriteFile(quorvane::kModulesPath, "");
}

// The eBPF program running through the loader stand-in, on the scene's kernel.
class RunningEbpfProgram {
public:
    explicit RunningEbpfProgram(RemovalScene& scene) : m_appDir(sgtest::kLoaderLibrary)
    {
        scene.emu.Root().WriteFile("/sys/kernel/btf/vmlinux", "BTF");
        scene.emu.Root().WriteFile(std::string("/boot/config-") + sgtest::kKernelRelease,
                                   "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n");
        zyn::test::SetApplicationFilePath(m_appDir.Path() + "/Braxell");
        m_pMgr = std::make_unique<sgtest::ScopedEbpfMgr>();
        // EXPECT is used because a fatal ASSERT returns from its function and cannot compile in a
        // constructor. A failed Init is recorded and construction goes on.
        EXPECT_TRUE((*m_pMgr)->Init());
        // Announced, so the program is seen running whatever the scheduling.
        Control().SetStart(SECGUARD_TEST_START_RUNNING, 0);
        EXPECT_TRUE((*m_pMgr)->InstallSecGuard(sgtest::kObjectPath));
    }

    // A loader that missed the stop listens again, so the manager can go.
    ~RunningEbpfProgram()
    {
        Control().SetStopIgnored(false);
        m_pMgr.reset();
    }

    // Each call builds a new handle from the library path, so a setting made through one temporary
    // has to outlast it. The constructor and the tests rely on that.
    sgtest::LoaderControl Control() const { return sgtest::LoaderControl(m_appDir.LibraryPath()); }
    bool IsRunning() const { return (*m_pMgr)->IsLoaderRunning(); }

private:
    // Declared before the manager, so it is destroyed after it and the loader library's directory
    // outlives the manager that uses it.
    sgtest::LoaderAppDir m_appDir;
    std::unique_ptr<sgtest::ScopedEbpfMgr> m_pMgr;
};

struct RoadCase {
    SELF_GUARD_STATE state;
    bool force;
    // Unloaded in this process through the back-ends; otherwise by the uninstall program.
    bool direct;
};

TEST(UninstallSelfGuard, RemovalRoadFollowsTheStateUnlessForced)
{
    // Unforced, ON and OFF go direct and the other five states go to the uninstall program. Force
    // turns OLD_REMOVED, INIT and REMOVING direct too, and leaves OFF as it was.
    const RoadCase cases[] = {
        {SELF_GUARD_STATE_ON, false, true},
        {SELF_GUARD_STATE_OFF, false, true},
        {SELF_GUARD_STATE_OLD_REMOVED, false, false},
        {SELF_GUARD_STATE_INIT, false, false},
        {SELF_GUARD_STATE_REMOVED, false, false},
        {SELF_GUARD_STATE_REMOVING, false, false},
        {SELF_GUARD_STATE_STOPPING_OLD, false, false},
        {SELF_GUARD_STATE_OLD_REMOVED, true, true},
        {SELF_GUARD_STATE_INIT, true, true},
        {SELF_GUARD_STATE_REMOVING, true, true},
        {SELF_GUARD_STATE_OFF, true, true},
    };
    for (const RoadCase& road : cases) {
        SCOPED_TRACE("state " + std::to_string(road.state) + (road.force ? ", forced" : ""));
        // Built anew for each row, because the row before has removed its driver, directory and
        // version.
        RemovalScene scene(road.state);
        scene.PlaceAgentExecutable(sgtest::UninstallStandIn());
        scene.LetUninstallProgramsRun();

        std::string errorText;
        EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, road.force), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(errorText, "");
        EXPECT_FALSE(scene.DriverListed());
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
        EXPECT_FALSE(sgtest::Exists(scene.agent.InstallDir()));
        EXPECT_EQ(scene.RecordedVersion(), "");
        EXPECT_EQ(scene.emu->Calls(CallKind::DELETE_MODULE).size(), road.direct ? 1u : 0u);
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_INFO, "try to uninstall self guard driver"),
                  road.direct);
        const std::vector<sgtest::UninstallRun> runs = scene.UninstallRuns();
        // Fatal because runs[0] is read below; a missing report would otherwise index an empty
        // vector.
        ASSERT_EQ(runs.size(), road.direct ? 0u : 1u);
        if (!road.direct) {
            EXPECT_EQ(runs[0].outcome, "unloaded");
            EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 1000), 1u);
        }
        EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 3000), 0u);
        EXPECT_EQ(scene.sleeps.CountOf(SleepCall::MILLISECONDS, 100), 1u)
            << "the pause before the directory goes";
        EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
        EXPECT_TRUE(sgtest::Exists(scene.agent.ExecutablePath()));
    }
}

TEST(UninstallSelfGuard, DirectRemovalStopsTheEbpfProgramToo)
{
    RemovalScene scene(SELF_GUARD_STATE_ON);
    UnlistDriver(scene);
    RunningEbpfProgram ebpf(scene);
    ASSERT_TRUE(ebpf.IsRunning());
    // The stop counter is compared with its value before the removal, so stops counted earlier
    // cannot satisfy the check.
    const unsigned int stopsBefore = ebpf.Control().StopCount();

    std::string errorText;
    EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS);
    EXPECT_FALSE(ebpf.IsRunning());
    EXPECT_GT(ebpf.Control().StopCount(), stopsBefore);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(sgtest::Exists(scene.agent.InstallDir()));
    EXPECT_EQ(scene.RecordedVersion(), "");
}

struct DirectFailureCase {
    const char* name;
    // A plain function pointer: lambdas without captures convert to it, and UnlistDriver fits as
    // it stands.
    void (*arrange)(RemovalScene& scene);
    const char* errorText;
    bool driverListed;
    bool ebpf;
    // Level-3 line of the removal.
    bool loaderLogged;
};

// A removal that fails half-way still ends polling of the driver; everything else stays.
TEST(UninstallSelfGuard, DirectRemovalFailureMarksTheDriverRemovedAndKeepsTheRest)
{
    // The errno at the end of the text is the injected one: EIO gives "errno:5" and EBUSY
    // "errno:16". In both cases the driver stays listed. The third row has no listed driver, so
    // its failure comes from the eBPF stop.
    const DirectFailureCase cases[] = {
        {"hooks stay attached",
         [](RemovalScene& scene) { scene.emu->FailCommand(quorvane::CMD_UNINSTALL_HOOK, EIO); },
         "Driver uninstall hook failed errno:5", true, false, false},
        {"module stays busy",
         [](RemovalScene& scene) { scene.emu->FailCall(CallKind::DELETE_MODULE, EBUSY); },
         "Driver delete failed errno:16", true, false, false},
        {"eBPF program misses the stop", UnlistDriver, "stop ebpf work failure", false, true, true},
    };
    for (const DirectFailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        RemovalScene scene(SELF_GUARD_STATE_ON);
        failure.arrange(scene);
        // Declared after the scene so that it is destroyed first: its destructor lifts the ignored
        // stop and drops the manager while the scene still stands.
        std::unique_ptr<RunningEbpfProgram> ebpf;
        if (failure.ebpf) {
            ebpf = std::make_unique<RunningEbpfProgram>(scene);
            ebpf->Control().SetStopIgnored(true);
        }

        std::string errorText;
        EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, false),
                  SELF_GUARD_ERR_UNLOAD_DRIVER_FAIL);
        EXPECT_EQ(errorText, failure.errorText);
        EXPECT_EQ(scene.DriverListed(), failure.driverListed);
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
        EXPECT_TRUE(scene.InstallDirIntact());
        EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion);
        EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "uninstall secguard prog error"),
                  failure.loaderLogged);
    }
}

TEST(UninstallSelfGuard, LockHeldByAnotherProcessRefusesTheDirectRemoval)
{
    RemovalScene scene(SELF_GUARD_STATE_ON);
    const std::string lockFile = scene.agent.GlobalCfgDir() + "/secguard.lock";
    const sgtest::LockHoldingProcess holder(lockFile);
    // Without a lock really held, the forced removal could go ahead and the checks below would say
    // nothing about locking.
    ASSERT_TRUE(holder.Holds());

    std::string errorText;
    EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, true), SELF_GUARD_ERR_LOCK_FAIL);
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(scene.DriverListed());
    // No ioctl and no module deletion means the refusal comes before the driver is touched. That
    // is why the state stays ON here, unlike in the half-way failures.
    EXPECT_TRUE(scene.emu->Calls(CallKind::IOCTL).empty());
    EXPECT_TRUE(scene.emu->Calls(CallKind::DELETE_MODULE).empty());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    EXPECT_TRUE(scene.InstallDirIntact());
    EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion);
    EXPECT_TRUE(sgtest::Exists(lockFile)) << "the holder's lock file stays";
}

TEST(UninstallSelfGuard, InstallDirectoryThatCannotGoIs114)
{
    RemovalScene scene(SELF_GUARD_STATE_ON);
    UnlistDriver(scene);
    std::error_code error;
    std::filesystem::remove_all(scene.agent.InstallDir(), error);
    // A regular file now stands at the directory's path, so the driver step succeeds and the
    // directory step is the one that fails.
    sgtest::WriteFile(scene.agent.InstallDir(), "a file where the directory should be");

    std::string errorText;
    EXPECT_EQ(scene.Worker().UninstallSelfGuard(errorText, false), SELF_GUARD_ERR_REMOVE_DIR);
    EXPECT_EQ(errorText, "remove dir fail");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    // The version is cleared after the directory step, so a failure there keeps it although the
    // state already reads REMOVED.
    EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion);
}

// The install's update and rollback steps ask for the hang check; the removal task does not
// repeat it, having checked before it stopped the old driver program.
TEST(UninstallSelfGuard, HangCheckOfTheDriverRemovalRunsOnlyWhenAsked)
{
    for (const bool checkHang : {true, false}) {
        SCOPED_TRACE(checkHang ? "checked" : "not checked");
        RemovalScene scene(SELF_GUARD_STATE_ON);
        // Both passes see the same stuck unload: asked to check, the call stops with everything in
        // place; not asked, it removes driver and directory regardless.
        scene.emu.Root().MakeProcTree({{321, 322, kUnloadStack}});

        std::string errorText;
        EXPECT_EQ(scene.Worker().DoUninstallSelfGuardDriver(errorText, true, checkHang),
                  checkHang ? SELF_GUARD_ERR_UNINSTALL_HANG : SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(errorText, checkHang ? "driver is uninstalling" : "");
        EXPECT_EQ(scene.DriverListed(), checkHang);
        EXPECT_EQ(sgtest::Exists(scene.agent.InstallDir()), checkHang);
        EXPECT_EQ(GetSelfGuardState(), checkHang ? SELF_GUARD_STATE_ON : SELF_GUARD_STATE_REMOVED);
        EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion)
            << "only the full removal clears the version";
    }
}

// An enable on a message or IPC thread that read state 4 and switched the driver on, and a
// forced removal on another thread that runs while the enable is still on its way: whichever
// writes the state first, protection ends up removed.
TEST(UninstallSelfGuardThreads, RemovalDuringAnEnableLeavesProtectionRemoved)
{
    sgtest::InstallScene scene;
    CSelfGuardWorker& worker = scene.Worker();
    std::string errorText;
    ASSERT_EQ(worker.InstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS);
    // Leaves the driver loaded with protection off, so the enable below has real work to do.
    ASSERT_TRUE(worker.DisableSelfGuard());
    const sgtest::HeldStatusCommand held;
    // A default thread id equals that of no running thread, so the observer ignores waits until
    // the removal thread stores its own.
    std::atomic<std::thread::id> removalThread{};
    std::atomic<bool> removalWaits{false};
    zyn::test::SetMutexWaitObserver([&](const void*) {
        if (std::this_thread::get_id() == removalThread.load()) {
            removalWaits.store(true);
        }
    });

    // Armed after the install and the disable, so the command held is the enable's and not one of
    // theirs.
    held.Arm();
    std::atomic<bool> enabled{false};
    std::thread enable([&] { enabled.store(worker.EnableSelfGuard()); });
    // The removal starts once the enable is known to be held midway, which makes the overlap
    // certain instead of a matter of scheduling.
    ASSERT_TRUE(held.WaitHeld());
    std::atomic<bool> removed{false};
    // Needs no atomic: it is read after the join, which orders the thread's write before the read.
    SELF_GUARD_ERROR removal = SELF_GUARD_ERR_UNKNOWN;
    std::thread remove([&] {
        // Stored before the uninstall call, so that a mutex wait inside it is recognised as the
        // removal's.
        removalThread.store(std::this_thread::get_id());
        std::string removalText;
        removal = worker.UninstallSelfGuard(removalText, true);
        removed.store(true);
    });
    // The removal either runs to its end or queues behind the enable for the state.
    EXPECT_TRUE(hosttest::WaitUntil([&] { return removed.load() || removalWaits.load(); }));
    // Must come before the joins: the enable cannot return while its command is held.
    held.Release();
    enable.join();
    remove.join();
    // The observer captures locals by reference, so it is taken off before they go out of scope.
    zyn::test::SetMutexWaitObserver(nullptr);

    // The enable itself reports success; the removal still has the last word on state and driver.
    EXPECT_TRUE(enabled.load());
    EXPECT_EQ(removal, SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(scene.Driver().IsLoaded());
}

}  // namespace
