/*
 * Runs the worker's install against a simulated host and checks what it returns, reports and
 * leaves behind. The main test is a table: each row arranges a fresh scene, installs once, and
 * compares error code, text, state, active protection, recorded version and lock file, then runs
 * its own extra checks. Small factory functions build the arrangements, which have to run before
 * the worker is first asked for. Further tests cover the mapping of load errors, the processor
 * check, the signal filter, which needs a process of its own, and a removal that arrives on
 * another thread during an install.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DriverContract.h"
#include "HeldStatusCommand.h"
#include "HostTestControl.h"
#include "InstallScene.h"
#include "LockHoldingProcess.h"
#include "MtIntf.h"
#include "RemovalScene.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "common/OtherUser.h"
#include "common/RealChildProcesses.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/KillSignalCapture.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using quorvane::CallKind;
using sgtest::DownloadFault;
using sgtest::InstallScene;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "InstallSelfGuard";
// The cases append the closing digit: 1 where an outdated module was removed first, logged as an
// error, and 0 on the way to eBPF, logged as information.
const std::string kPrepare136 =
    "prepare self guard driver bin fail, error code is 136, error is download ko md5 file fail, "
    "has drv: ";
constexpr char kVersion[] = "00_11";
constexpr char kDigestFetchFail[] = "download ko md5 file fail";
// Pauses are counted by kind and amount. This one equals kUninstallProgramPause, so a 1000 ms
// sleep alone does not tell which of the two waits it was.
constexpr unsigned long kLoadRetryPause = 1000;
constexpr int kLoadAttempts = 3;
constexpr int kLoaderRefusal = -5;
// An init_module that finds a conflicting driver in the way, and an image the kernel refuses.
constexpr int kModuleBusy = EBUSY;
constexpr char kNotAModule[] = "plain bytes, no kernel module";
constexpr unsigned long kUninstallProgramPause = 1000;
constexpr auto kUninstallProgramLimit = std::chrono::seconds(10);
constexpr auto kUninstallProgramPoll = std::chrono::milliseconds(2);
constexpr int kHangingPid = 2718;
// How a case run in a process of its own ends.
constexpr int kPassedExit = 0;
constexpr int kFailedExit = 1;
// Appended to the image's path to name the request for its digest.
constexpr char kDigest[] = ".md5";
constexpr char kImage[] = "";

using Arrange = std::function<void(InstallScene&)>;
using Verify = std::function<void(InstallScene&)>;
using ExpectedText = std::function<std::string(const InstallScene&)>;

// Runs after the scene's constructor, so it replaces the removed state set there. The main test
// reads the state before the install only after this.
Arrange State(SELF_GUARD_STATE state)
{
    return [state](InstallScene&) { SetSelfGuardState(state); };
}

Arrange Fault(DownloadFault fault)
{
    return [fault](InstallScene& scene) { scene.download.server.SetFault(fault); };
}

// The steps are captured by value, because the list passed in is a temporary that is gone when the
// arrangement runs. They run in the order given, so a later step can build on an earlier one.
Arrange All(const std::vector<Arrange>& steps)
{
    return [steps](InstallScene& scene) {
        for (const Arrange& step : steps) {
            step(scene);
        }
    };
}

// No module build for this kernel: the eBPF program is started, with this outcome.
Arrange NoModuleBuild(int startOutcome = SECGUARD_TEST_START_RUNNING, int startValue = 0)
{
    return [startOutcome, startValue](InstallScene& scene) {
        // Both settings belong together: without a digest the install turns to eBPF, and the
        // loader has to know how that start ends.
        scene.download.server.SetFault(DownloadFault::NO_DIGEST);
        scene.AnnounceEbpfStart(startOutcome, startValue);
    };
}

// No count is given to the driver here, unlike in the unit file case, which passes 1 so that the
// commands after the first still succeed.
Arrange FailingCommand(unsigned long command, int error)
{
    return [command, error](InstallScene& scene) { scene.Driver().FailCommand(command, error); };
}

Arrange LoadedModule(bool current)
{
    return [current](InstallScene& scene) {
        // A module found loaded goes with this state and not with the removed one. Rows in which
        // the install gives up before touching the module expect it unchanged afterwards.
        SetSelfGuardState(SELF_GUARD_STATE_OLD_REMOVED);
        scene.LoadModule(current);
    };
}

Arrange Machine(const std::string& machine)
{
    return [machine](InstallScene& scene) {
        // The override lasts as long as its object, so the scene keeps it. A local object would be
        // gone before the install runs.
        scene.held.push_back(
            std::make_shared<sgtest::ScopedKernelRelease>(sgtest::kKernelRelease, true, machine));
    };
}

Arrange NoServerSetting()
{
    // Replaces the whole INI text and so drops the server line. It works only before the first
    // call of Worker(), which reads the text as it stands then.
    return [](InstallScene& scene) { scene.download.ini = "work_mode=2\n"; };
}

// For texts known in advance. Texts that contain a path of the sandbox need a function of the
// scene instead, as the path does not exist until the scene does.
ExpectedText Text(const std::string& text)
{
    return [text](const InstallScene&) { return text; };
}

std::string ModuleDir(const InstallScene& scene)
{
    return std::filesystem::path(scene.download.agent.DriverPath()).parent_path().string();
}

Arrange LockHeldByAnotherProcess()
{
    return [](InstallScene& scene) {
        auto holder = std::make_shared<sgtest::LockHoldingProcess>(scene.LockFilePath());
        // Checked here because an install that meets a free lock would fail the row for a
        // misleading reason.
        EXPECT_TRUE(holder->Holds());
        scene.held.push_back(holder);
    };
}

// A loaded module older than the server's build, installed by this agent, whose daemon is the
// uninstall program stand-in. The module's first wait for the program is the second the
// program has to unload the driver.
Arrange OutdatedModuleWithUninstallProgram()
{
    return [](InstallScene& scene) {
        // Comes first, then the agent's executable is overwritten. The owner file holds the path
        // of that executable and not its content, so it stays right.
        LoadedModule(false)(scene);
        std::error_code error;
        std::filesystem::copy_file(sgtest::UninstallStandIn(),
                                   scene.download.agent.ExecutablePath(),
                                   std::filesystem::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << error.message();
        // Shared, because the callback is stored as a copy and the flag has to outlive this
        // arrangement.
        auto waited = std::make_shared<bool>(false);
        scene.download.sleeps.SetWhileAsleep([&scene, waited](const SleepCall& call) {
            if (*waited || call.kind != SleepCall::MILLISECONDS ||
                call.amount != kUninstallProgramPause) {
                return;
            }
            *waited = true;
            // The flag set above limits this to the first matching pause. A later 1000 ms pause
            // with the new module already loaded would poll for the full ten seconds.
            const auto deadline = std::chrono::steady_clock::now() + kUninstallProgramLimit;
            while (scene.Driver().IsLoaded() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kUninstallProgramPoll);
            }
        });
    };
}

// A task's kernel stack inside the driver's unload.
Arrange UnloadHangingInTheDriver()
{
    return [](InstallScene& scene) {
        // The stack shows both a frame of the module and the system call that deletes modules,
        // which together mark an unload in progress.
        scene.emu.Root().MakeProcTree({{kHangingPid, kHangingPid,
                                        "[<0>] filter_unhook+0x1c/0x80 [Quorvane]\n[<0>] "
                                        "__x64_sys_delete_module+0x1a0/0x2a0\n"}});
    };
}

// Turns suffixes into the full paths the server should have seen, in order: {kDigest, kDigest}
// becomes two requests for the path ending in the kernel release plus ".md5". Comparing whole
// lists also catches a request too many.
std::vector<std::string> Requests(const std::vector<const char*>& suffixes)
{
    const std::string image = std::string("/download/linux64/Quorvane/") + sgtest::kDriverVersion +
                              "/kernel/" + sgtest::kOsName + "/Quorvane.ko." +
                              sgtest::kKernelRelease;
    std::vector<std::string> requests;
    for (const char* suffix : suffixes) {
        requests.push_back(image + suffix);
    }
    return requests;
}

// What protects the host once the install is over.
enum class Active {
    // Neither the module loaded nor the eBPF program running. It also fits rows whose state is on,
    // where the install returns early and nothing was really started.
    NOTHING,
    MODULE_LOADED,  // the module is loaded, protection not switched on
    // Loaded, switched on, in the configured work mode, and with the agent's root as the last safe
    // path.
    MODULE_ON,
    EBPF_ON,
};

std::vector<uint64_t> LoaderStatuses(const InstallScene& scene)
{
    std::vector<uint64_t> statuses;
    for (const ebpf_loader_cmd& command : scene.Loader().Commands()) {
        if (command.cmd == LOADER_CMD_SET_STATUS) {
            uint64_t status = 0;
            // Copied out rather than read through a cast pointer, as the command's data is plain
            // bytes with no promise of alignment for a 64-bit value.
            std::memcpy(&status, command.data, sizeof status);
            statuses.push_back(status);
        }
    }
    return statuses;
}

// Checks module and eBPF program in both directions, so a row that expects one of them fails if
// the other is active as well.
void ExpectActive(InstallScene& scene, Active active)
{
    const bool loaded = scene.Driver().IsLoaded();
    const bool ebpfRuns = (*scene.ebpf)->IsLoaderRunning();
    EXPECT_EQ(loaded, active == Active::MODULE_LOADED || active == Active::MODULE_ON);
    EXPECT_EQ(ebpfRuns, active == Active::EBPF_ON);
    if (active == Active::MODULE_LOADED) {
        EXPECT_EQ(scene.Driver().Status(), 0);
    }
    if (active == Active::MODULE_ON) {
        EXPECT_EQ(scene.Driver().Status(), 1);
        EXPECT_EQ(scene.Driver().WorkMode(), sgtest::kConfiguredWorkMode);
        const std::vector<std::string> safePaths = scene.Driver().SafePaths();
        // Guards back() below. A failed ASSERT leaves this function but not the caller, so the
        // row's remaining checks still run.
        ASSERT_FALSE(safePaths.empty());
        // The unit files are added before the root, so the root is last whether or not there are
        // any.
        EXPECT_EQ(safePaths.back(), scene.download.agent.RootDir());
    }
    if (active == Active::EBPF_ON) {
        // Exactly one set-status command, with the value 1. Both a repeated enable and a disable
        // in between would fail here.
        EXPECT_EQ(LoaderStatuses(scene), std::vector<uint64_t>{1});
    }
}

// The missing directory alone would not prove a rollback, as an install that failed early may not
// have made it. The log line shows that the removal ran.
void ExpectRolledBack(InstallScene& scene)
{
    EXPECT_FALSE(sgtest::Exists(scene.download.agent.InstallDir()));
    EXPECT_TRUE(scene.download.log.HasLine(
        kLogSource, SG_LOG_ERROR, "uninstall self guard driver success when install fail"));
}

// One row of the table, filled by position, so a new field has to be added to every row in the
// same place.
struct InstallCase {
    const char* name;
    InstallScene::Kernel kernel;
    // May be null, which leaves the scene as constructed.
    Arrange arrange;
    SELF_GUARD_ERROR code;
    // Called after the install, so it may use paths and texts of the scene. For a numbered row it
    // gives just the part before the number.
    ExpectedText errorText;
    // The text goes on with an error number.
    bool numbered;
    // The state after the install. A failed install keeps the state it started from, unless a
    // module was removed on the way.
    SELF_GUARD_STATE state;
    Active active;
    // Follows whether a protection is in place and not whether the install succeeded: a module
    // that stays loaded after a failure still has its version recorded.
    bool versionRecorded;
    // Refused before anything on the host changed: no request, no driver call, no file.
    bool touchesNothing;
    // May be null. It runs last, after the common checks, for what is particular to the row.
    Verify verify;
};

// Each row gets a scene of its own, so rows do not depend on their order, and the row's name is
// traced into every failure message.
TEST(InstallSelfGuard, EveryOutcomeOfTheInstallPipeline)
{
    constexpr InstallScene::Kernel kEbpf = InstallScene::EBPF_KERNEL;
    constexpr SELF_GUARD_STATE kOn = SELF_GUARD_STATE_ON;
    constexpr SELF_GUARD_STATE kRemoved = SELF_GUARD_STATE_REMOVED;
    constexpr SELF_GUARD_STATE kOldRemoved = SELF_GUARD_STATE_OLD_REMOVED;
    const std::vector<InstallCase> cases = {
        {"fresh install through the kernel module", kEbpf,
         [](InstallScene& scene) { scene.AddUnitFiles(); }, SELF_GUARD_ERR_SUCCESS, Text(""), false,
         kOn, Active::MODULE_ON, true, false,
         [](InstallScene& scene) {
             EXPECT_EQ(scene.Driver().Image(), sgtest::DriverImage());
             // The symbol comes from the scene's kallsyms text, so this shows that the install
             // looked it up and handed it to the module.
             EXPECT_EQ(scene.Driver().Parameters(),
                       std::string("arg_suffix=") + sgtest::kDoExecveSymbol);
             EXPECT_EQ(scene.Driver().SafePaths(),
                       (std::vector<std::string>{sgtest::kUnitFile, sgtest::kWantedUnitFile,
                                                 scene.download.agent.RootDir()}));
             EXPECT_EQ(sgtest::ReadFile(scene.download.agent.OwnerFilePath()),
                       scene.download.agent.ExecutablePath());
             EXPECT_TRUE(CMtIntf::Counters().empty());
             // The first load succeeds, so no pause for a retry may appear.
             EXPECT_EQ(scene.download.sleeps.CountOf(SleepCall::MILLISECONDS, kLoadRetryPause), 0u);
         }},
        {"without systemd the unit files are not looked at", kEbpf, nullptr, SELF_GUARD_ERR_SUCCESS,
         Text(""), false, kOn, Active::MODULE_ON, true, false,
         [](InstallScene& scene) {
             // The scene has no systemd run-time directory here, and so the missing unit files are
             // not reported in the error text either.
             EXPECT_EQ(scene.Driver().SafePaths(),
                       std::vector<std::string>{scene.download.agent.RootDir()});
         }},
        {"missing unit file is noted and the install goes on", kEbpf,
         [](InstallScene& scene) {
             scene.AddUnitFiles();
             // The systemd directory stays, so the files are looked for and one is found missing.
             // This separates the row from the one without systemd.
             std::filesystem::remove(scene.emu.Root() / sgtest::kWantedUnitFile);
         },
         SELF_GUARD_ERR_SUCCESS, Text(std::string(sgtest::kWantedUnitFile) + " is not exists"),
         false, kOn, Active::MODULE_ON, true, false,
         [](InstallScene& scene) {
             EXPECT_EQ(
                 scene.Driver().SafePaths(),
                 (std::vector<std::string>{sgtest::kUnitFile, scene.download.agent.RootDir()}));
             // An ASSERT, because the next line reads the first element. It also shows that the
             // file that does exist is not counted.
             ASSERT_EQ(CMtIntf::Counters().size(), 1u);
             EXPECT_EQ(CMtIntf::Counters()[0].key, "service_file_not_exists");
         }},
        {"unit file the driver refuses is noted and the install goes on", kEbpf,
         [](InstallScene& scene) {
             scene.AddUnitFiles();
             // The count of 1 fails the first safe path command only, which is the one for the
             // first unit file. The agent's root is added later and has to succeed, or the install
             // would fail.
             scene.Driver().FailCommand(quorvane::CMD_SAFE_PATH_ADD, EPERM, 1);
         },
         SELF_GUARD_ERR_SUCCESS, Text("add service safe path fail"), false, kOn, Active::MODULE_ON,
         true, false,
         [](InstallScene& scene) {
             ASSERT_EQ(CMtIntf::Counters().size(), 1u);
             EXPECT_EQ(CMtIntf::Counters()[0].key, "protect_service_file_fail");
             EXPECT_TRUE(scene.download.log.HasLine(
                 kLogSource, SG_LOG_ERROR,
                 std::string("add safe path fail for ") + sgtest::kUnitFile));
         }},
        {"loaded current module is kept", kEbpf, LoadedModule(true), SELF_GUARD_ERR_SUCCESS,
         Text(""), false, kOn, Active::MODULE_ON, true, false,
         [](InstallScene& scene) {
             // Only the digest is needed to find the loaded module current, so the image is not
             // downloaded again.
             EXPECT_FALSE(scene.download.server.WasAskedFor(scene.download.agent.KoSubPath()));
             EXPECT_TRUE(scene.Driver().Calls(CallKind::INIT_MODULE).empty());
             // The module was not loaded by this install, yet its device had to be opened to send
             // it commands.
             EXPECT_EQ(scene.Driver().OpenDescriptors(), 1u);
             EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_INFO,
                                                    "driver is installed, and no need to update"));
         }},
        {"loaded outdated module is replaced", kEbpf, OutdatedModuleWithUninstallProgram(),
         SELF_GUARD_ERR_SUCCESS, Text(""), false, kOn, Active::MODULE_ON, true, false,
         [](InstallScene& scene) {
             // The first digest is compared with the loaded module, the second belongs to the
             // download that follows its removal, and then comes the image.
             EXPECT_EQ(scene.download.server.Requests(), Requests({kDigest, kDigest, kImage}));
             // Gone before the load: a loaded module would only have been reopened.
             EXPECT_EQ(scene.Driver().Calls(CallKind::INIT_MODULE).size(), 1u);
             EXPECT_EQ(scene.Driver().Image(), sgtest::DriverImage());
             // The program used for the removal is not left behind in the application directory.
             EXPECT_FALSE(sgtest::Exists(scene.download.agent.AppDir() + "/UninstallDriver"));
         }},
        {"outdated module removed, then the build is withdrawn", kEbpf,
         All({OutdatedModuleWithUninstallProgram(), Fault(DownloadFault::DIGEST_WITHDRAWN)}),
         SELF_GUARD_ERR_DOWNLOAD_FAIL, Text(kDigestFetchFail), false, kRemoved, Active::NOTHING,
         false, false,
         [](InstallScene& scene) {
             // The first answer still shows the module to be outdated, so it is removed. The
             // second one fails, and the image is not asked for.
             EXPECT_EQ(scene.download.server.Requests(), Requests({kDigest, kDigest}));
             EXPECT_EQ(scene.Loader().ObjectPath(), "");
             // No road to eBPF after a module was removed: a failure.
             EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_ERROR, kPrepare136 + "1"));
         }},
        {"outdated module whose unload hangs in the driver", kEbpf,
         All({LoadedModule(false), UnloadHangingInTheDriver()}), SELF_GUARD_ERR_UNINSTALL_HANG,
         Text("driver is uninstalling"), false, kOldRemoved, Active::MODULE_LOADED, true, false,
         [](InstallScene& scene) {
             // The hang is noticed after the one digest that shows the module to be outdated, and
             // before anything is removed: there are no driver calls, and both files stay.
             EXPECT_EQ(scene.download.server.Requests(), Requests({kDigest}));
             EXPECT_TRUE(scene.Driver().Calls().empty());
             EXPECT_TRUE(sgtest::Exists(scene.download.agent.DriverPath()));
             EXPECT_TRUE(sgtest::Exists(scene.download.agent.OwnerFilePath()));
         }},
        {"loaded module with no server to ask", kEbpf, All({LoadedModule(true), NoServerSetting()}),
         SELF_GUARD_ERR_OS_INFO, Text("get driver download url fail"), false, kOldRemoved,
         Active::MODULE_LOADED, true, true, nullptr},
        {"loaded module whose build the server does not know", kEbpf,
         All({LoadedModule(true), Fault(DownloadFault::NO_DIGEST)}), SELF_GUARD_ERR_DOWNLOAD_FAIL,
         Text(kDigestFetchFail), false, kOldRemoved, Active::MODULE_LOADED, true, false,
         [](InstallScene& scene) {
             // With a module loaded, a missing digest is a failure of the check and no reason to
             // turn to eBPF. The module stays as it was.
             EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_ERROR,
                                                    "check self guard driver md5 fail"));
         }},
        {"protection already on", kEbpf, State(SELF_GUARD_STATE_ON), SELF_GUARD_ERR_SUCCESS,
         Text("self guard is installed"), false, kOn, Active::NOTHING, false, true, nullptr},
        {"installed with protection off", kEbpf, State(SELF_GUARD_STATE_OFF),
         SELF_GUARD_ERR_SUCCESS, Text("self guard is install, but state is disable"), false,
         SELF_GUARD_STATE_OFF, Active::NOTHING, false, true, nullptr},
        {"start-up before the old driver is migrated", kEbpf, State(SELF_GUARD_STATE_INIT),
         SELF_GUARD_ERR_STATE, Text("state is 2"), false, SELF_GUARD_STATE_INIT, Active::NOTHING,
         false, true, nullptr},
        {"old driver process being stopped", kEbpf, State(SELF_GUARD_STATE_STOPPING_OLD),
         SELF_GUARD_ERR_STATE, Text("state is 6"), false, SELF_GUARD_STATE_STOPPING_OLD,
         Active::NOTHING, false, true, nullptr},
        {"not an x86-64 machine", kEbpf, Machine("aarch64"), SELF_GUARD_ERR_UNSUPPORTED_OS,
         Text("unsupport os"), false, kRemoved, Active::NOTHING, false, true, nullptr},
        // The processor is looked at before the conflicts.
        {"not an x86-64 machine, with a conflicting driver loaded", kEbpf,
         All({Machine("aarch64"), [](InstallScene& scene) { scene.ListModule("esmfile"); }}),
         SELF_GUARD_ERR_UNSUPPORTED_OS, Text("unsupport os"), false, kRemoved, Active::NOTHING,
         false, true, nullptr},
        {"conflicting software runs", kEbpf,
         [](InstallScene& scene) {
             // The path has capitals while the expected text is in lower case, so the row also
             // covers the lowering of the name before it is reported.
             scene.processes->Add(977, {1, "falcon-sensor", "/opt/CrowdStrike/falcon-sensor", "",
                                        "/opt/CrowdStrike/Falcon-Sensor", false});
         },
         SELF_GUARD_ERR_CONFLICT, Text("conflict software is /opt/crowdstrike/falcon-sensor"),
         false, kRemoved, Active::NOTHING, false, true, nullptr},
        {"conflicting drivers are loaded", kEbpf,
         [](InstallScene& scene) {
             // Two drivers are listed and the text names the second, so being first in the list
             // does not decide which one is reported.
             scene.ListModule("drovix");
             scene.ListModule("esmfile");
         },
         SELF_GUARD_ERR_CONFLICT, Text("conflict driver is esmfile"), false, kRemoved,
         Active::NOTHING, false, true, nullptr},
        {"lock held by another process", kEbpf, LockHeldByAnotherProcess(),
         SELF_GUARD_ERR_LOCK_FAIL, Text("lock fail, error is "), true, kRemoved, Active::NOTHING,
         false, true, nullptr},
        {"disk too full for the image", kEbpf,
         [](InstallScene&) { zyn::test::SetDiskFreeSpace(uint64_t{32} << 20, true); },
         SELF_GUARD_ERR_DISK_FULL, Text("disk is full"), false, kRemoved, Active::NOTHING, false,
         false, nullptr},
        {"image that is not the one of the digest", kEbpf, Fault(DownloadFault::WRONG_DIGEST),
         SELF_GUARD_ERR_DOWNLOAD_FAIL,
         [](const InstallScene& scene) {
             // The scene supplies the first part of the text, so a fixed Text() would not do.
             return scene.download.ImageFailureText() +
                    "the downloaded driver bin does not match its md5, removed";
         },
         false, kRemoved, Active::NOTHING, false, false,
         [](InstallScene& scene) {
             // A mismatching image is removed at once, and the next check shows that it did not
             // reach the kernel.
             EXPECT_FALSE(sgtest::Exists(scene.download.agent.DriverPath()));
             EXPECT_TRUE(scene.Driver().Calls(CallKind::INIT_MODULE).empty());
         }},
        {"conflicting driver holds the kernel's hooks", kEbpf,
         [](InstallScene& scene) { scene.Driver().FailCall(CallKind::INIT_MODULE, kModuleBusy); },
         SELF_GUARD_ERR_CONFLICT, Text("init module fail, error is 16"), false, kRemoved,
         Active::NOTHING, false, false,
         [](InstallScene& scene) {
             // Three attempts and three pauses: a pause follows each busy answer, the last one
             // included. EBUSY is the 16 in the error text.
             EXPECT_EQ(scene.Driver().Calls(CallKind::INIT_MODULE).size(),
                       static_cast<std::size_t>(kLoadAttempts));
             EXPECT_EQ(scene.download.sleeps.CountOf(SleepCall::MILLISECONDS, kLoadRetryPause),
                       static_cast<std::size_t>(kLoadAttempts));
         }},
        {"image the kernel refuses", kEbpf,
         [](InstallScene& scene) {
             // Published under the usual path, so the download itself succeeds and the refusal
             // comes from the kernel. Error 8 is ENOEXEC on Linux, and unlike EBUSY it counts as a
             // load failure and not as a conflict.
             scene.download.server.Publish(sgtest::kDriverVersion, scene.download.agent.KoSubPath(),
                                           kNotAModule);
         },
         SELF_GUARD_ERR_LOAD_DRIVER_FAIL, Text("init module fail, error is 8"), false, kRemoved,
         Active::NOTHING, false, false, nullptr},
        // Only a failed start is rolled back: the module stays loaded and counts as running.
        {"device that does not open", kEbpf,
         [](InstallScene& scene) { scene.Driver().FailCall(CallKind::OPEN, ENXIO); },
         SELF_GUARD_ERR_LOAD_DRIVER_FAIL, Text("open device fail, error is 6"), false, kRemoved,
         Active::MODULE_LOADED, true, false, nullptr},
        {"work mode refused", kEbpf, FailingCommand(quorvane::CMD_SET_WORKMODE, EINVAL),
         SELF_GUARD_ERR_SET_WORK_MODE, Text("set work mode fail"), false, kRemoved, Active::NOTHING,
         false, false, ExpectRolledBack},
        {"agent root refused as safe path", kEbpf,
         FailingCommand(quorvane::CMD_SAFE_PATH_ADD, EPERM), SELF_GUARD_ERR_ADD_SAFE_PATH,
         Text("add safe path fail"), false, kRemoved, Active::NOTHING, false, false,
         ExpectRolledBack},
        {"enable refused by the server's switch", kEbpf,
         [](InstallScene&) { SetSelfGuardSwitch(false); }, SELF_GUARD_ERR_ENABLE,
         Text("enable self guard fail"), false, kRemoved, Active::NOTHING, false, false,
         ExpectRolledBack},
        {"enable refused by the driver", kEbpf, FailingCommand(quorvane::CMD_SET_STATUS, EIO),
         SELF_GUARD_ERR_ENABLE, Text("enable self guard fail"), false, kRemoved, Active::NOTHING,
         false, false, ExpectRolledBack},
        {"module directory that cannot be made", kEbpf,
         [](InstallScene& scene) {
             // A plain file takes the place of a directory on the way to the image, so making the
             // directories below it fails.
             sgtest::WriteFile(scene.download.agent.InstallDir() + "/kernel", "not a directory");
         },
         SELF_GUARD_ERR_MAKE_DIR,
         [](const InstallScene& scene) { return "make dir fail for " + ModuleDir(scene); }, false,
         kRemoved, Active::NOTHING, false, false, nullptr},
        {"no download server configured", kEbpf, NoServerSetting(), SELF_GUARD_ERR_OS_INFO,
         Text("get driver download url fail"), false, kRemoved, Active::NOTHING, false, false,
         nullptr},
        {"something that is no file in the image's place", kEbpf,
         [](InstallScene& scene) {
             // A directory that is not empty cannot be removed like a file, so the old image's
             // place cannot be cleared.
             sgtest::MakeDirs(scene.download.agent.DriverPath() + "/inside");
         },
         SELF_GUARD_ERR_REMOVE_OLD_FILE, Text("remove old driver file fail"), false, kRemoved,
         Active::NOTHING, false, false, nullptr},
        {"owner file that cannot be written", kEbpf,
         All({Fault(DownloadFault::NO_DIGEST),
              [](InstallScene& scene) {
                  // The same trick for the owner file. The digest is missing too, and still the
                  // eBPF object is not loaded: the owner file has to be written before that way is
                  // taken.
                  sgtest::MakeDirs(scene.download.agent.OwnerFilePath() + "/inside");
              }}),
         SELF_GUARD_ERR_WRITE_OWNER, Text("write driver owner file file, last error code is "),
         true, kRemoved, Active::NOTHING, false, false,
         [](InstallScene& scene) { EXPECT_EQ(scene.Loader().ObjectPath(), ""); }},
        {"no module build for this kernel: eBPF", kEbpf, NoModuleBuild(), SELF_GUARD_ERR_EBPF,
         Text(kDigestFetchFail), false, kOn, Active::EBPF_ON, true, false,
         [](InstallScene& scene) {
             // The road to eBPF, no failure of the install.
             EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_INFO, kPrepare136 + "0"));
             // The manager was given the object file from the agent's own application directory.
             EXPECT_EQ(scene.Loader().ObjectPath(), scene.EbpfObjectPath());
             const std::vector<ebpf_loader_cmd> commands = scene.Loader().Commands();
             // Two commands for the agent's root and one set-status command, which ExpectActive
             // has already checked. The size is asserted first, as the elements are read by index.
             ASSERT_EQ(commands.size(), 3u);
             EXPECT_EQ(commands[0].cmd, static_cast<uint32_t>(LOADER_CMD_ADD_SAFE_PATH));
             EXPECT_EQ(commands[1].cmd, static_cast<uint32_t>(LOADER_CMD_ADD_SAFE_PROC));
             // The safe path and the safe process both carry the agent's root directory.
             for (std::size_t i = 0; i < 2; ++i) {
                 EXPECT_STREQ(reinterpret_cast<const char*>(commands[i].data),
                              scene.download.agent.RootDir().c_str());
             }
             // Directory and owner file are made before the install turns to eBPF, so they are
             // there although no module was loaded.
             EXPECT_TRUE(std::filesystem::is_directory(ModuleDir(scene)));
             EXPECT_EQ(sgtest::ReadFile(scene.download.agent.OwnerFilePath()),
                       scene.download.agent.ExecutablePath());
             EXPECT_TRUE(scene.Driver().Calls(CallKind::INIT_MODULE).empty());
         }},
        {"no module build on a kernel without eBPF", InstallScene::KERNEL_WITHOUT_EBPF,
         Fault(DownloadFault::NO_DIGEST), SELF_GUARD_ERR_EBPF_INSTALL, Text(kDigestFetchFail),
         false, kRemoved, Active::NOTHING, false, false, nullptr},
        {"eBPF program that fails to start", kEbpf,
         NoModuleBuild(SECGUARD_TEST_START_FAILS, kLoaderRefusal), SELF_GUARD_ERR_EBPF_INSTALL,
         Text(kDigestFetchFail), false, kRemoved, Active::NOTHING, false, false, nullptr},
        {"eBPF refuses the agent root", kEbpf,
         All({NoModuleBuild(),
              [](InstallScene& scene) { scene.Loader().SetCommandResult(kLoaderRefusal); }}),
         SELF_GUARD_ERR_EBPF_SAFE_PATH, Text("add safe path fail"), false, kRemoved,
         Active::NOTHING, false, false, ExpectRolledBack},
        {"eBPF enable refused by the server's switch", kEbpf,
         All({NoModuleBuild(), [](InstallScene&) { SetSelfGuardSwitch(false); }}),
         SELF_GUARD_ERR_EBPF_ENABLE, Text("enable self guard fail"), false, kRemoved,
         Active::NOTHING, false, false, ExpectRolledBack},
    };
    for (const InstallCase& installCase : cases) {
        SCOPED_TRACE(installCase.name);
        InstallScene scene(installCase.kernel);
        if (installCase.arrange) {
            // Has to come before Worker() below, which builds the worker from the INI text on
            // first use. Arranged later, a changed setting would have no effect.
            installCase.arrange(scene);
        }
        CSelfGuardWorker& worker = scene.Worker();
        // Taken after the arrangement, so the comparison further down measures the install alone
        // and not the set-up.
        const SELF_GUARD_STATE stateBefore = GetSelfGuardState();
        // Rows with a loaded module already have the directory, so "unchanged" may mean present as
        // well as absent.
        const bool hadInstallDir = sgtest::Exists(scene.download.agent.InstallDir());
        // Drops the driver calls recorded so far, so that the rows count just those the install
        // makes.
        scene.Driver().ClearCalls();

        std::string errorText;
        EXPECT_EQ(worker.InstallSelfGuard(errorText, false), installCase.code);
        // Worked out after the install, when everything the text may refer to exists.
        const std::string expectedText = installCase.errorText(scene);
        if (installCase.numbered) {
            sgtest::ExpectNumberedText(errorText, expectedText);
        } else {
            EXPECT_EQ(errorText, expectedText);
        }
        EXPECT_EQ(GetSelfGuardState(), installCase.state);
        ExpectActive(scene, installCase.active);
        // Compared with the empty string otherwise, so a version left over from a failed install
        // shows up.
        EXPECT_EQ(scene.config->GetSelfGuardVersion(), installCase.versionRecorded ? kVersion : "");
        // Released, and its file gone, unless another process holds it.
        EXPECT_EQ(sgtest::Exists(scene.LockFilePath()),
                  installCase.code == SELF_GUARD_ERR_LOCK_FAIL);
        if (installCase.touchesNothing) {
            // Stronger than the state column: an early refusal must leave exactly the state that
            // was arranged, whatever the row expects.
            EXPECT_EQ(GetSelfGuardState(), stateBefore);
            EXPECT_TRUE(scene.download.server.Requests().empty());
            EXPECT_TRUE(scene.Driver().Calls().empty());
            EXPECT_EQ(sgtest::Exists(scene.download.agent.InstallDir()), hadInstallDir);
        }
        if (installCase.verify) {
            installCase.verify(scene);
        }
    }
}

// `exec -a falcon sleep` of a local user, while the install runs: the install goes through and
// the process is left alone.
TEST(InstallSelfGuard, ProductNameInAnotherUsersCommandLineDoesNotStopTheInstall)
{
    // Starting a process under another user id needs privileges, so without them the test is
    // skipped and not failed.
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    InstallScene scene;
    sgtest::RealChildProcesses children;
    // The first argument becomes the process's own name, so the command line reads "falcon 30"
    // while the executable is /bin/sleep. Thirty seconds should outlast the install, so the
    // process is still there to be checked.
    const pid_t decoy = children.StartAs(sgtest::UnusedUid(), "/bin/sleep", {"falcon", "30"});

    std::string errorText;
    EXPECT_EQ(scene.Worker().InstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    // The install must neither refuse because of the name nor end the process that carries it.
    EXPECT_TRUE(children.IsAlive(decoy));
}

TEST(InstallSelfGuard, LoadErrorNumbersMapToConflictOrLoadFailure)
{
    EXPECT_EQ(InstallDriverLastErrorToSelfGuardError(EBUSY), SELF_GUARD_ERR_CONFLICT);
    // Covers 0 as well: a load that failed without an error number is still a load failure and not
    // a conflict.
    for (const unsigned int error : {0u, 1u, 8u, 17u, 22u}) {
        EXPECT_EQ(InstallDriverLastErrorToSelfGuardError(error), SELF_GUARD_ERR_LOAD_DRIVER_FAIL)
            << error;
    }
}

TEST(InstallSelfGuard, ProcessorIsTheMachineFieldOfUname)
{
    const sgtest::AgentSandbox agent;
    const sgtest::ScopedWorker worker;
    EXPECT_TRUE(worker->IsSupportSystem());
    // Made after the worker, which then changes its answer. The machine is therefore read at each
    // call and not remembered from the first.
    const sgtest::ScopedKernelRelease arm(sgtest::kKernelRelease, true, "aarch64");
    EXPECT_FALSE(worker->IsSupportSystem());
}

// Reads the disposition without changing it, as the new action is null. The flag is tested before
// the handler because sa_sigaction is meaningful only with SA_SIGINFO and may share its storage
// with sa_handler.
bool IsHooked(int sig)
{
    struct sigaction action {};
    return sigaction(sig, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) != 0 &&
           action.sa_sigaction == &HookHandler;
}

// The filter changes the process's signal dispositions for good, and once in a process it stays:
// each case runs in a process of its own, made afresh from the test executable.
void ExpectPassesInFreshProcess(const std::function<void()>& body)
{
    // This style starts the test executable again and runs the test up to the statement below. The
    // child therefore begins with untouched signals, whatever earlier tests did to this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failures recorded in the child do not reach the parent by themselves, so the exit code
    // carries them: 1 if anything failed, otherwise 0. The body has returned by then, so its scene
    // is already taken down.
    EXPECT_EXIT(
        {
            body();
            std::exit(testing::Test::HasFailure() ? kFailedExit : kPassedExit);
        },
        testing::ExitedWithCode(kPassedExit), "");
}

// The filter goes in with the first start that succeeds and not with an attempt. Each case
// therefore fails once, with the switch off, and then succeeds in the same process.
TEST(InstallSelfGuard, FirstSuccessfulStartInstallsTheKillSignalFilter)
{
    struct StartCase {
        const char* name;
        bool ebpf;
        SELF_GUARD_ERROR failedStart;
        SELF_GUARD_ERROR successfulStart;
    };
    // A successful start through eBPF has a code of its own, SELF_GUARD_ERR_EBPF, so the expected
    // results differ for both outcomes.
    const StartCase cases[] = {
        {"kernel module", false, SELF_GUARD_ERR_ENABLE, SELF_GUARD_ERR_SUCCESS},
        {"eBPF", true, SELF_GUARD_ERR_EBPF_ENABLE, SELF_GUARD_ERR_EBPF},
    };
    for (const StartCase& startCase : cases) {
        SCOPED_TRACE(startCase.name);
        ExpectPassesInFreshProcess([&startCase] {
            InstallScene scene;
            std::string errorText;
            EXPECT_FALSE(IsHooked(SIGINT));
            // A start refused by the server's switch is rolled back, so the next one starts anew.
            for (const bool switchOn : {false, true}) {
                // Announced again in each round, as an announcement covers the next start only.
                if (startCase.ebpf) {
                    NoModuleBuild()(scene);
                }
                SetSelfGuardSwitch(switchOn);
                EXPECT_EQ(scene.Worker().InstallSelfGuard(errorText, false),
                          switchOn ? startCase.successfulStart : startCase.failedStart);
                // Follows the switch: after the refused start both signals must still be as the
                // process had them, after the good one both are hooked.
                EXPECT_EQ(IsHooked(SIGINT), switchOn);
                EXPECT_EQ(IsHooked(SIGUSR1), switchOn);
            }
        });
    }
}

TEST(InstallSelfGuard, LaterStartsLeaveTheSignalsAsTheHostSetThem)
{
    ExpectPassesInFreshProcess([] {
        InstallScene scene;
        std::string errorText;
        // An ASSERT leaves the body early, and the recorded failure still gives the child the
        // failing exit code.
        ASSERT_EQ(scene.Worker().InstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS);
        ASSERT_TRUE(IsHooked(SIGUSR1));
        // Plays a host that takes back one of the signals after the first start.
        signal(SIGUSR1, SIG_DFL);
        // The module stays loaded and current: the next install only starts it again.
        SetSelfGuardState(SELF_GUARD_STATE_OLD_REMOVED);
        EXPECT_EQ(scene.Worker().InstallSelfGuard(errorText, false), SELF_GUARD_ERR_SUCCESS);
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
        // A second installation of the filter would have hooked SIGUSR1 again. SIGINT, which the
        // host left alone, shows that the filter is still in place.
        EXPECT_FALSE(IsHooked(SIGUSR1));
        EXPECT_TRUE(IsHooked(SIGINT));
    });
}

// The IPC thread's forced removal after a long network loss, refused by the lock while an
// install on the guard thread is switching protection on: the install removes it again before
// it lets the lock go.
TEST(InstallSelfGuardThreads, RemovalRefusedDuringAnInstallIsCarriedOutByIt)
{
    InstallScene scene;
    CSelfGuardWorker& worker = scene.Worker();
    // Made after the scene, whose emulated driver must already be in the table for its ioctl to be
    // the one that gets wrapped, and before the guard thread starts. It is also destroyed first,
    // which puts the driver's own table back.
    const sgtest::HeldStatusCommand held;
    held.Arm();
    // Written by the guard thread and read after the join, which orders the two, so no lock is
    // needed. The starting value differs from the expected success.
    SELF_GUARD_ERROR install = SELF_GUARD_ERR_UNKNOWN;
    std::thread guard([&] {
        std::string errorText;
        install = worker.InstallSelfGuard(errorText, false);
    });
    // From here on the driver has carried out the enable, while the installing thread still holds
    // the lock and has not yet seen the command return.
    ASSERT_TRUE(held.WaitHeld());
    std::string removalText;
    // The removal does not wait for the lock: it returns at once with the lock error, and the
    // driver is still loaded right after it.
    EXPECT_EQ(worker.UninstallSelfGuard(removalText, true), SELF_GUARD_ERR_LOCK_FAIL);
    EXPECT_TRUE(scene.Driver().IsLoaded());
    held.Release();
    guard.join();

    // The install reports success although it ended by removing the protection, so the state and
    // the driver tell the result and not the code.
    EXPECT_EQ(install, SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(scene.Driver().IsLoaded());
    // The removal carried out by the install is complete: image and recorded version are gone too,
    // not just the loaded module.
    EXPECT_FALSE(sgtest::Exists(scene.download.agent.DriverPath()));
    EXPECT_EQ(scene.config->GetSelfGuardVersion(), "");
    // The lock is free again: a removal now is taken at once.
    EXPECT_EQ(worker.UninstallSelfGuard(removalText, true), SELF_GUARD_ERR_SUCCESS);
}

}  // namespace
