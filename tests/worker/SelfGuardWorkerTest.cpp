/*
 * Tests the worker's bounded task queue and its switching of protection on and off. The queue
 * tests push and pop tasks and look for refusals in the recorded message channel. The switch tests
 * build a SwitchScene for one back-end, set the process-wide state and server switch, call
 * EnableSelfGuard or DisableSelfGuard, and compare the result with the state, the commands that
 * reached the device or the eBPF loader, and the worker's log lines. State, switch and channel
 * record outlive a single test, so they are reset or cleared around the cases. Two further tests
 * race threads over the queue and over the switch.
 */
#include "worker/SelfGuardWorker.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentSandbox.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/EbpfTestSupport.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/ReportCheck.h"
#include "kernel/DriverSecGuard.h"
#include "kernel/EmulatedDriverScope.h"
#include "state/SelfGuardState.h"

namespace {

using quorvane::CallKind;

constexpr char kLogSource[] = "SelfGuardWorker";
// The ninth task is still accepted; the one after it is refused.
constexpr std::size_t kQueueBound = 9;
constexpr char kObjectPath[] = "/opt/ostrum/bin/secguard/quorvane_ebpf.bpf.o";

// The index is derived from the id, so Task("1") carries "idx-1" and a popped task shows whether
// its fields stayed together. kernelGray is set to true here; a test that needs the other value
// changes it before pushing.
SelfGuardRtapMessageInfo Task(const std::string& taskId, const std::string& cmdType = "install")
{
    SelfGuardRtapMessageInfo task;
    task.taskId = taskId;
    task.cmdIdx = "idx-" + taskId;
    task.cmdType = cmdType;
    task.kernelGray = true;
    return task;
}

// Process-wide cells go back to their initial values, as at module load.
void ResetSharedState()
{
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
    SetSelfGuardSwitch(true);
}

// Clears the channel record before a test, so messages sent by an earlier test cannot be counted
// in this one, and puts the shared state and switch back afterwards. A worker local to the test
// body is gone by the time the destructor runs.
class WorkerTest : public testing::Test {
protected:
    WorkerTest() { GetMsgTransmitInstance()->ClearSentMessages(); }
    ~WorkerTest() override { ResetSharedState(); }

    sgtest::AgentSandbox m_agent;
};

TEST_F(WorkerTest, ConstructionLoadsTheModuleConfigurationAndTakesNoLock)
{
    // The text has to be on disk before the worker is made, because construction is when it is
    // read. The version 01_07 and the server name then reappear as parts of the expected URL.
    m_agent.WriteModuleConfig("driver_version=01_07\ndriver_download_server=drivers.example.net\n");
    const sgtest::ScopedWorker worker;
    std::string url;
    ASSERT_EQ(worker->GetDriverDownloadUrlForLinux(url), SELF_GUARD_ERR_SUCCESS);
    EXPECT_EQ(url,
              "https://drivers.example.net/download/linux64/Quorvane/01_07/" + m_agent.KoSubPath());
    EXPECT_FALSE(sgtest::Exists(m_agent.GlobalCfgDir() + "/secguard.lock"));
    EXPECT_EQ(worker->GetMessageCount(), 0u);
}

TEST_F(WorkerTest, TasksAreTakenFirstInFirstOut)
{
    const sgtest::ScopedWorker worker;
    SelfGuardRtapMessageInfo install = Task("1");
    // The first task differs from the other two in this flag, so both of its values pass through
    // the queue.
    install.kernelGray = false;
    worker->PushMessage(install);
    worker->PushMessage(Task("2", "uninstall"));
    worker->PushMessage(Task("3", "force_uninstall"));
    EXPECT_EQ(worker->GetMessageCount(), 3u);
    SelfGuardRtapMessageInfo taken;
    ASSERT_TRUE(worker->PopMessage(taken));
    EXPECT_EQ(taken.taskId, "1");
    EXPECT_EQ(taken.cmdIdx, "idx-1");
    EXPECT_EQ(taken.cmdType, "install");
    EXPECT_FALSE(taken.kernelGray);
    ASSERT_TRUE(worker->PopMessage(taken));
    EXPECT_EQ(taken.cmdType, "uninstall");
    ASSERT_TRUE(worker->PopMessage(taken));
    EXPECT_EQ(taken.cmdType, "force_uninstall");
    // The same object receives each pop and held false after the first, so true here shows that a
    // pop overwrites the old flag.
    EXPECT_TRUE(taken.kernelGray);
    EXPECT_FALSE(worker->PopMessage(taken));
    EXPECT_EQ(worker->GetMessageCount(), 0u);
    // Tasks within the bound are queued silently; pushing or popping them sends no answer.
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
}

TEST_F(WorkerTest, TenthTaskIsAnsweredAtOnceAndNeverQueued)
{
    const sgtest::ScopedWorker worker;
    for (std::size_t i = 0; i < kQueueBound; ++i) {
        worker->PushMessage(Task(std::to_string(i)));
    }
    // Nine tasks fill the queue without an answer, so the single message found below can only come
    // from the tenth.
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    worker->PushMessage(Task("tenth", "uninstall"));
    EXPECT_EQ(worker->GetMessageCount(), kQueueBound);

    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value body = sgtest::ParseJson(sent[0].payload);
    EXPECT_EQ(body["task_id"].asString(), "tenth");
    EXPECT_EQ(body["cmd_idx"].asString(), "idx-tenth");
    // The refusal has the layout of an ordinary task result: the id and index sit at the top,
    // while the command type and the negated error code sit in the nested execinfo entry.
    const Json::Value& info = body["check_msg"][0]["execinfo"][0];
    EXPECT_EQ(info["cmdType"].asString(), "uninstall");
    EXPECT_EQ(info["errCode"].asInt(), -130);
    EXPECT_EQ(info["errMsg"].asString(), "task is full");

    SelfGuardRtapMessageInfo taken;
    // Popping 0 to 8 in order shows that the refused task neither displaced a queued one nor
    // disturbed the order.
    for (std::size_t i = 0; i < kQueueBound; ++i) {
        ASSERT_TRUE(worker->PopMessage(taken));
        EXPECT_EQ(taken.taskId, std::to_string(i));
    }
    EXPECT_FALSE(worker->PopMessage(taken));
}

// Pushers racing each other never queue a tenth task, and every task is either queued or
// answered with 130.
TEST(WorkerQueueThreads, RacingPushesKeepTheBound)
{
    // 8 threads with 6 pushes each make 48 tasks. Nothing is popped while they run, so 9 stay
    // queued and the other 39 must be answered.
    constexpr int kThreads = 8;
    constexpr int kPushesPerThread = 6;
    sgtest::AgentSandbox agent;
    GetMsgTransmitInstance()->ClearSentMessages();
    const sgtest::ScopedWorker worker;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&worker, t] {
            for (int i = 0; i < kPushesPerThread; ++i) {
                // Thread number and round make the id unique, as in "3-5"; the count of distinct
                // ids at the end depends on that.
                worker->PushMessage(Task(std::to_string(t) + "-" + std::to_string(i)));
            }
        });
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    EXPECT_EQ(worker->GetMessageCount(), kQueueBound);
    std::set<std::string> seen;
    SelfGuardRtapMessageInfo taken;
    // Ids from the queue and ids from the refusals go into one set. A task that was dropped
    // without an answer would leave it smaller than 48.
    while (worker->PopMessage(taken)) {
        seen.insert(taken.taskId);
    }
    for (const SentMsgRecord& sent : GetMsgTransmitInstance()->SentMessages()) {
        const Json::Value body = sgtest::ParseJson(sent.payload);
        EXPECT_EQ(body["check_msg"][0]["execinfo"][0]["errCode"].asInt(), -130);
        seen.insert(body["task_id"].asString());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPushesPerThread));
    // This test has no fixture, and the channel record would otherwise keep the refusals for
    // whatever test runs next.
    GetMsgTransmitInstance()->ClearSentMessages();
}

// A machine with the emulated driver and the loader stand-in, and the worker. Which back-end
// can switch protection decides the case.
struct SwitchScene {
    enum Backend {
        KERNEL_MODULE,           // the module is loaded
        KERNEL_MODULE_REFUSING,  // the module is loaded but its device refuses commands
        EBPF,                    // no module; the eBPF program runs
        EBPF_REFUSING,           // no module; the eBPF program runs but refuses commands
        NONE,                    // no module and no eBPF back-end
    };

    // The kernel files are written for every back-end, including NONE; what separates the cases is
    // whether the driver is listed and whether an eBPF manager is created. The worker is made
    // last, when the chosen back-end is already in place.
    explicit SwitchScene(Backend backend)
        : release(sgtest::kKernelRelease), appDir(sgtest::kLoaderLibrary)
    {
        emu.Root().WriteFile("/sys/kernel/btf/vmlinux", "BTF");
        emu.Root().WriteFile(std::string("/boot/config-") + sgtest::kKernelRelease,
                             "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n");
        zyn::test::SetApplicationFilePath(appDir.Path() + "/Braxell");
        if (backend == KERNEL_MODULE || backend == KERNEL_MODULE_REFUSING) {
            emu.ListDriver();
        }
        if (backend == KERNEL_MODULE_REFUSING) {
            emu->FailCall(CallKind::IOCTL, EINVAL);
        }
        if (backend == EBPF || backend == EBPF_REFUSING) {
            ebpf = std::make_unique<sgtest::ScopedEbpfMgr>();
            EXPECT_TRUE((*ebpf)->Init());
            EXPECT_TRUE((*ebpf)->InstallSecGuard(kObjectPath));
            if (backend == EBPF_REFUSING) {
                // Refusal is switched on only after Init and InstallSecGuard have succeeded, so
                // the program counts as running and it is the later status command that fails.
                Loader().SetCommandResult(-5);
            }
        }
        worker = std::make_unique<sgtest::ScopedWorker>();
        // Drops the driver calls recorded during set-up, so a test that expects no device command
        // judges only its own switching.
        emu->ClearCalls();
    }

    ~SwitchScene()
    {
        // The worker goes before the back-ends it switches, and the guard is removed while the
        // emulated driver still exists, since emu is a member and is destroyed after this body.
        worker.reset();
        ebpf.reset();
        RemoveDriverSecGuard();
        zyn::test::ResetAll();
        ResetSharedState();
    }

    sgtest::LoaderControl Loader() const { return sgtest::LoaderControl(appDir.LibraryPath()); }

    // The status words the eBPF program was sent, oldest first.
    std::vector<uint64_t> LoaderStatuses() const
    {
        std::vector<uint64_t> statuses;
        if (!ebpf) {
            return statuses;
        }
        for (const ebpf_loader_cmd& command : Loader().Commands()) {
            // Other loader commands are skipped. A refused status command is still listed, which
            // is why the refusing eBPF rows of the table expect a status too.
            if (command.cmd == LOADER_CMD_SET_STATUS) {
                uint64_t status = 0;
                // The status word is taken from the front of the command's data; copying its bytes
                // avoids any assumption about how that data is aligned.
                std::memcpy(&status, command.data, sizeof status);
                statuses.push_back(status);
            }
        }
        return statuses;
    }

    sgtest::ScopedEmulatedDriver emu;
    sgtest::ScopedKernelRelease release;
    sgtest::LoaderAppDir appDir;
    zyn::CLogCapture log;
    std::unique_ptr<sgtest::ScopedEbpfMgr> ebpf;
    std::unique_ptr<sgtest::ScopedWorker> worker;
};

// One row of the switch table: the starting state, the server's switch and the direction come
// first, then what must be seen afterwards. A failed switch leaves the state as it was, so in
// those rows end equals start.
struct SwitchCase {
    const char* name;
    SwitchScene::Backend backend;
    SELF_GUARD_STATE start;
    bool serverSwitchOn;
    bool enable;
    bool result;
    SELF_GUARD_STATE end;
    // The status the module's device received; -1: no device command at all.
    int driverStatus;
    // The status the eBPF program was sent; -1: none.
    int loaderStatus;
    // Lines of the worker's log, nullptr for none; the second is always an error. The kernel
    // module's refusal is an error only where a module is loaded to refuse.
    int firstLogLevel;
    const char* firstLog;
    const char* secondLog;
};

// Cannot be confused with a real status, since 0 (off) and 1 (on) both occur in the table.
constexpr int kNone = -1;

TEST(WorkerSwitch, ProtectionSwitchesThroughTheFirstBackEndThatAccepts)
{
    using S = SwitchScene;
    constexpr SELF_GUARD_STATE kOn = SELF_GUARD_STATE_ON;
    constexpr SELF_GUARD_STATE kOff = SELF_GUARD_STATE_OFF;
    constexpr int kError = SG_LOG_ERROR;
    constexpr int kInfo = SG_LOG_INFO;
    // The kernel module is tried first and eBPF second. In "enable through eBPF" no module is
    // listed, so the first attempt logs an info line, the loader then gets status 1, and the state
    // becomes on with result true. Both rows with a refusing module expect device status 0, even
    // the enabling one, because a refused command leaves the device's status unchanged.
    const SwitchCase cases[] = {
        {"enable when on", S::KERNEL_MODULE, kOn, true, true, true, kOn, kNone, kNone, 0, nullptr,
         nullptr},
        {"enable through the kernel module", S::KERNEL_MODULE, kOff, true, true, true, kOn, 1,
         kNone, 0, nullptr, nullptr},
        {"enable through eBPF", S::EBPF, kOff, true, true, true, kOn, kNone, 1, kInfo,
         "enable self guard drv fail", nullptr},
        {"enable refused by both", S::EBPF_REFUSING, kOff, true, true, false, kOff, kNone, 1, kInfo,
         "enable self guard drv fail", "enable self guard loader fail"},
        {"enable without any back-end", S::NONE, kOff, true, true, false, kOff, kNone, kNone, kInfo,
         "enable self guard drv fail", "enable self guard loader fail"},
        {"enable refused by a loaded module", S::KERNEL_MODULE_REFUSING, kOff, true, true, false,
         kOff, 0, kNone, kError, "enable self guard drv fail", "enable self guard loader fail"},
        {"enable with the server's switch off", S::KERNEL_MODULE, kOff, false, true, false, kOff,
         kNone, kNone, SG_LOG_INFO, "self guard switch is turn off", nullptr},
        {"disable when off", S::KERNEL_MODULE, kOff, true, false, true, kOff, kNone, kNone, 0,
         nullptr, nullptr},
        {"disable through the kernel module", S::KERNEL_MODULE, kOn, true, false, true, kOff, 0,
         kNone, 0, nullptr, nullptr},
        {"disable ignores the server's switch", S::KERNEL_MODULE, kOn, false, false, true, kOff, 0,
         kNone, 0, nullptr, nullptr},
        {"disable through eBPF", S::EBPF, kOn, true, false, true, kOff, kNone, 0, kInfo,
         "disable self guard drv fail", nullptr},
        {"disable refused by both", S::EBPF_REFUSING, kOn, true, false, false, kOn, kNone, 0, kInfo,
         "disable self guard drv fail", "disable self guard loader fail"},
        {"disable refused by a loaded module", S::KERNEL_MODULE_REFUSING, kOn, true, false, false,
         kOn, 0, kNone, kError, "disable self guard drv fail", "disable self guard loader fail"},
    };
    for (const SwitchCase& switchCase : cases) {
        SCOPED_TRACE(switchCase.name);
        // A new scene for each row keeps commands, log lines and refusals of one case out of the
        // next.
        SwitchScene scene(switchCase.backend);
        SetSelfGuardState(switchCase.start);
        SetSelfGuardSwitch(switchCase.serverSwitchOn);
        CSelfGuardWorker& worker = **scene.worker;
        EXPECT_EQ(switchCase.enable ? worker.EnableSelfGuard() : worker.DisableSelfGuard(),
                  switchCase.result);
        EXPECT_EQ(GetSelfGuardState(), switchCase.end);
        // With kNone the absence of any ioctl is checked, as a status of 0 alone would not show
        // whether a command had been sent.
        if (switchCase.driverStatus == kNone) {
            EXPECT_TRUE(scene.emu->Calls(CallKind::IOCTL).empty());
        } else {
            EXPECT_EQ(scene.emu->Status(), switchCase.driverStatus);
        }
        const std::vector<uint64_t> loaderStatuses = scene.LoaderStatuses();
        if (switchCase.loaderStatus == kNone) {
            EXPECT_TRUE(loaderStatuses.empty());
        } else {
            // Comparing whole vectors also requires that the status was sent exactly once.
            EXPECT_EQ(loaderStatuses,
                      std::vector<uint64_t>{static_cast<uint64_t>(switchCase.loaderStatus)});
        }
        // Only lines logged under the worker's own name are counted. Together with the total
        // below, this makes an unexpected extra line fail the case: "enable refused by both" must
        // give 2 lines, "enable when on" none.
        std::size_t lines = 0;
        for (const zyn::LogRecord& record : scene.log.Records()) {
            lines += record.file == kLogSource;
        }
        if (switchCase.firstLog != nullptr) {
            EXPECT_TRUE(
                scene.log.HasLine(kLogSource, switchCase.firstLogLevel, switchCase.firstLog));
        }
        if (switchCase.secondLog != nullptr) {
            EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_ERROR, switchCase.secondLog));
        }
        EXPECT_EQ(lines, (switchCase.firstLog != nullptr ? 1u : 0u) +
                             (switchCase.secondLog != nullptr ? 1u : 0u));
    }
}

TEST(WorkerSwitch, OnlyStatesOnAndOffCanBeSwitched)
{
    // From these states both calls must return false, leave the state alone and send nothing to
    // the device, although a working module is loaded.
    const SELF_GUARD_STATE others[] = {SELF_GUARD_STATE_OLD_REMOVED, SELF_GUARD_STATE_INIT,
                                       SELF_GUARD_STATE_REMOVED, SELF_GUARD_STATE_REMOVING,
                                       SELF_GUARD_STATE_STOPPING_OLD};
    for (const SELF_GUARD_STATE state : others) {
        SCOPED_TRACE(state);
        SwitchScene scene(SwitchScene::KERNEL_MODULE);
        SetSelfGuardState(state);
        EXPECT_FALSE((*scene.worker)->EnableSelfGuard());
        EXPECT_FALSE((*scene.worker)->DisableSelfGuard());
        EXPECT_EQ(GetSelfGuardState(), state);
        EXPECT_TRUE(scene.emu->Calls(CallKind::IOCTL).empty());
        const std::string number = std::to_string(static_cast<int>(state));
        // The first line comes from the enable call and the second from the disable call; each
        // wording names the state that call would have needed.
        EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO,
                                      "state is not disable, current state is " + number));
        EXPECT_TRUE(scene.log.HasLine(kLogSource, SG_LOG_INFO,
                                      "state is not normal, current state is " + number));
    }
}

TEST(WorkerSwitch, EnableAfterDisableSwitchesTheDriverOnAgain)
{
    SwitchScene scene(SwitchScene::KERNEL_MODULE);
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    CSelfGuardWorker& worker = **scene.worker;
    ASSERT_TRUE(worker.DisableSelfGuard());
    EXPECT_EQ(scene.emu->Status(), 0);
    ASSERT_TRUE(worker.EnableSelfGuard());
    EXPECT_EQ(scene.emu->Status(), 1);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    ASSERT_TRUE(worker.DisableSelfGuard());
    // Protection is already off here, so the next disable must succeed on the state alone.
    // Clearing the record first makes any ioctl found afterwards belong to that repeated call.
    scene.emu->ClearCalls();
    EXPECT_TRUE(worker.DisableSelfGuard());
    EXPECT_TRUE(scene.emu->Calls(CallKind::IOCTL).empty());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_OFF);
}

// Enable and disable race from several threads, as the message, IPC and guard threads do;
// each read-check-switch-write is whole, so the driver is switched only across a state change.
TEST(WorkerSwitchThreads, RacingSwitchesKeepStateAndDriverAgreeing)
{
    constexpr int kThreads = 8;
    constexpr int kSwitchesPerThread = 200;
    SwitchScene scene(SwitchScene::KERNEL_MODULE);
    SetSelfGuardState(SELF_GUARD_STATE_OFF);
    CSelfGuardWorker& worker = **scene.worker;
    // Serves as a starting gate: each thread counts it down and yields until it reaches 0. Without
    // it the first threads could finish their 200 switches before the last ones were created.
    std::atomic<int> waiting(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&worker, &waiting, t] {
            // All threads start switching together.
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            // Fixed seeds give a thread the same choices in every run, while the interleaving
            // still varies. The seed starts at 1 because this generator treats seed 0 as 1, so
            // threads 0 and 1 would otherwise make identical choices.
            std::minstd_rand random(static_cast<unsigned int>(t + 1));
            for (int i = 0; i < kSwitchesPerThread; ++i) {
                if (random() % 2 == 0) {
                    worker.EnableSelfGuard();
                } else {
                    worker.DisableSelfGuard();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Only a switch from off turns the driver on and only one from on turns it off, so the
    // commands alternate; two enables that both saw "off" would send 1 twice.
    unsigned long expected = 1;
    // The scene starts from off, so the first command has to be 1, then 0, then 1 again; 1 -
    // expected flips between the two. Calls that found the state already right leave no trace
    // here.
    for (const quorvane::DriverCall& call : scene.emu->Calls(CallKind::IOCTL)) {
        ASSERT_EQ(call.command, quorvane::CMD_SET_STATUS);
        ASSERT_EQ(call.argument, expected);
        expected = 1 - expected;
    }
    // After the threads have joined, the last state written must match the last status the device
    // took. This also holds if nothing was switched: off and 0.
    const SELF_GUARD_STATE state = GetSelfGuardState();
    ASSERT_TRUE(state == SELF_GUARD_STATE_ON || state == SELF_GUARD_STATE_OFF) << state;
    EXPECT_EQ(scene.emu->Status(), state == SELF_GUARD_STATE_ON ? 1 : 0);
}

}  // namespace
