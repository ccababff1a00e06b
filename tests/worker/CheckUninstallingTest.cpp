/*
 * Checks what makes a driver removal refuse and what lets it go on. The removal tests build a
 * RemovalScene, arrange processes, task stacks or files in it, and only then call the worker or
 * CheckUninstalling. The stack test needs no scene: it writes a process tree into a bare HostRoot
 * and asks the two stack functions directly. Outcomes are read from the code, the error text, the
 * captured log and the state of the scene.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DriverContract.h"
#include "RemovalScene.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "worker/SelfGuardWorker.h"
#include "worker/UninstallSelfGuard.h"

namespace {

using quorvane::CallKind;
using sgtest::RemovalScene;

constexpr char kLogSource[] = "CheckUninstalling";
// Has both filter_unhook and the driver's name, which together in one task mark a hanging unload.
// The next two stacks have one of them each.
constexpr char kUnloadStack[] =
    "[<0>] filter_unhook+0x2c/0x80 [Quorvane]\n"
    "[<0>] __do_sys_delete_module+0x1a4/0x2a0\n";
constexpr char kInDriverStack[] =
    "[<0>] hook_execve+0x31/0x90 [Quorvane]\n"
    "[<0>] do_syscall_64+0x5b/0x1a0\n";
// The unhook belongs to another module, so alone it says nothing about the driver.
constexpr char kUnhookOnlyStack[] = "[<0>] filter_unhook+0x2c/0x80 [other]\n";
constexpr char kPlainStack[] = "[<0>] do_nanosleep+0x67/0x190\n";

using Removal = std::function<SELF_GUARD_ERROR(CSelfGuardWorker&, std::string&)>;

// One way to start a removal, brought to a common signature so that each can be run against each
// refusal.
struct Entry {
    const char* name;
    Removal remove;
};

struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; all they need comes
    // through the scene.
    void (*arrange)(RemovalScene& scene);
    SELF_GUARD_ERROR code;
    const char* errorText;
};

// Every removal that checks first refuses the same way, and leaves the host as it was.
TEST(CheckUninstalling, RefusedRemovalsTouchNothing)
{
    const Entry entries[] = {
        {"uninstall task",
         [](CSelfGuardWorker& worker, std::string& text) {
             return worker.UninstallSelfGuard(text, false);
         }},
        {"forced uninstall",
         [](CSelfGuardWorker& worker, std::string& text) {
             return worker.UninstallSelfGuard(text, true);
         }},
        {"install's update step",
         [](CSelfGuardWorker& worker, std::string& text) {
             return worker.DoUninstallSelfGuardDriver(text, false, true);
         }},
        {"install's rollback",
         [](CSelfGuardWorker& worker, std::string& text) {
             return worker.DoUninstallSelfGuardDriver(text, true, true);
         }},
        {"old driver migration",
         [](CSelfGuardWorker& worker, std::string& text) {
             return worker.UninstallOldQuorvane(text);
         }},
    };
    // The software's path is given in mixed case and expected in lower case in the error text, so
    // the match works on a lowered path.
    const Refusal refusals[] = {
        {"an unload hangs in the driver",
         [](RemovalScene& scene) {
             scene.emu.Root().MakeProcTree({{321, 322, kUnloadStack}});
         },
         SELF_GUARD_ERR_UNINSTALL_HANG, "driver is uninstalling"},
        {"conflicting software runs",
         [](RemovalScene& scene) {
             sgtest::FakeProcessUtil::Process sensor;
             sensor.name = "falcon-sensor";
             sensor.path = "/opt/CrowdStrike/falcon-sensor";
             scene.processes->Add(4100, sensor);
         },
         SELF_GUARD_ERR_CONFLICT, "conflict software is /opt/crowdstrike/falcon-sensor"},
        // The software is looked for first.
        {"conflicting software runs while an unload hangs",
         [](RemovalScene& scene) {
             scene.emu.Root().MakeProcTree({{321, 322, kUnloadStack}});
             sgtest::FakeProcessUtil::Process sensor;
             sensor.name = "falcon-sensor";
             sensor.path = "/opt/CrowdStrike/falcon-sensor";
             scene.processes->Add(4100, sensor);
         },
         SELF_GUARD_ERR_CONFLICT, "conflict software is /opt/crowdstrike/falcon-sensor"},
    };
    for (const Refusal& refusal : refusals) {
        // Three refusals times five entries give fifteen runs, each in a scene of its own, so
        // nothing a removal changed can hide in the next run.
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + entry.name);
            RemovalScene scene(SELF_GUARD_STATE_OFF);
            scene.PlaceAgentExecutable(sgtest::UninstallStandIn());
            // Arranged before the worker is asked for, so the host already looks this way when the
            // removal starts.
            refusal.arrange(scene);

            std::string errorText;
            EXPECT_EQ(entry.remove(scene.Worker(), errorText), refusal.code);
            EXPECT_EQ(errorText, refusal.errorText);
            // From here on come the things a removal would change: the loaded module, the driver's
            // state, the installed files, the recorded version, the uninstall program and the lock
            // file.
            EXPECT_TRUE(scene.DriverListed());
            EXPECT_TRUE(scene.emu->Calls().empty());
            EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OFF);
            EXPECT_TRUE(scene.InstallDirIntact());
            EXPECT_EQ(scene.RecordedVersion(), sgtest::kRecordedVersion);
            EXPECT_TRUE(scene.UninstallRuns().empty());
            EXPECT_TRUE(scene.UninstallCopiesLeft().empty());
            EXPECT_FALSE(sgtest::Exists(scene.agent.GlobalCfgDir() + "/secguard.lock"));
            // Compared with a condition, so the line must also be absent in the other cases. In
            // the one with both obstacles this shows that the conflict ended the check before the
            // hang was reported.
            EXPECT_EQ(scene.log.HasLine(kLogSource, SG_LOG_ERROR, "driver is uninstalling"),
                      refusal.code == SELF_GUARD_ERR_UNINSTALL_HANG);
        }
    }
}

struct StackCase {
    const char* name;
    std::vector<sgtest::HostRoot::TaskStack> stacks;
    SELF_GUARD_ERROR code;
    const char* errorText;
    // The answer of IsStackContainDriverUninstall, which is true for a hanging unload but not for
    // a driver that is merely in use.
    bool unloading;
};

TEST(CheckUninstalling, TaskStacksTellARunningDriverFromAHangingUnload)
{
    // The last case spreads the two keywords over two tasks that share the number 40. They must
    // meet in one stack to count as an unload, so this is a driver in use.
    const StackCase cases[] = {
        {"no stack in the driver",
         {{10, 10, kPlainStack}, {11, 12, kUnhookOnlyStack}},
         SELF_GUARD_ERR_SUCCESS,
         "",
         false},
        {"a task runs in the driver",
         {{10, 10, kPlainStack}, {20, 21, kInDriverStack}},
         SELF_GUARD_ERR_STACK_HAS_DRIVER,
         "there is task stack contain self guard driver",
         false},
        {"an unload hangs",
         {{30, 31, kUnloadStack}},
         SELF_GUARD_ERR_UNINSTALL_HANG,
         "uninstall self guard driver hang",
         true},
        {"the keywords are in two tasks",
         {{40, 40, kInDriverStack}, {40, 41, kUnhookOnlyStack}},
         SELF_GUARD_ERR_STACK_HAS_DRIVER,
         "there is task stack contain self guard driver",
         false},
    };
    for (const StackCase& stackCase : cases) {
        SCOPED_TRACE(stackCase.name);
        sgtest::HostRoot root;
        zyn::CLogCapture log;
        // The stacks have to be in place before the functions below read them.
        root.MakeProcTree(stackCase.stacks);

        std::string errorText;
        EXPECT_EQ(IsStackContainDriver(errorText), stackCase.code);
        EXPECT_EQ(errorText, stackCase.errorText);
        EXPECT_EQ(IsStackContainDriverUninstall(), stackCase.unloading);
        EXPECT_EQ(log.HasLine(kLogSource, SG_LOG_ERROR, "uninstall self guard driver hang"),
                  stackCase.code == SELF_GUARD_ERR_UNINSTALL_HANG);
    }
}

// The obstacles that stop a removal elsewhere are all set up here, yet the check succeeds: with an
// empty module list there is no driver to protect, and that is decided first.
TEST(CheckUninstalling, WithoutTheModuleLoadedEveryRemovalMayGoOn)
{
    RemovalScene scene;
    scene.emu.Root().WriteFile(quorvane::kModulesPath, "");
    scene.emu.Root().MakeProcTree({{321, 322, kUnloadStack}});
    scene.RemoveOwnerFile();
    sgtest::FakeProcessUtil::Process sensor;
    sensor.name = "falcon-sensor";
    sensor.path = "/opt/CrowdStrike/falcon-sensor";
    scene.processes->Add(4100, sensor);

    std::string errorText;
    EXPECT_EQ(CheckUninstalling(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "self guard driver is not install"));
    // Looking through processes pauses on the way, so no sleep means the search did not start.
    EXPECT_TRUE(scene.sleeps.Calls().empty()) << "no process was examined";
}

// The module is listed and the owner file is left in place, unlike in the test before. The check
// reads the owner, finds this agent and has no reason to look for an old driver.
TEST(CheckUninstalling, DriverOfThisAgentNeedsNoOldDriverCheck)
{
    RemovalScene scene;

    std::string errorText;
    EXPECT_EQ(CheckUninstalling(errorText), SELF_GUARD_ERR_SUCCESS);
    EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO, "driver owner is Braxell"));
    EXPECT_FALSE(scene.log.HasLine("UninstallOldQuorvane", SG_LOG_INFO, "there is no"));
}

}  // namespace
