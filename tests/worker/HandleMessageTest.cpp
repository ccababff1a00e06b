/*
 * Follows tasks from the worker's queue to the results sent back. A test builds a scene, sets
 * state and faults, pushes tasks and calls HandleMessage, which works through the queue on the
 * calling thread; the results are then parsed from the recorded messages and compared with the
 * driver, the configuration, the disk and the log. The self guard state and the message record are
 * reached through global functions, so each case builds its own scene before it sets the state.
 * The last test runs the queue on a second thread and stops it in the middle of a transfer.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControl.h"
#include "InstallScene.h"
#include "MsgTransmit.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StopEvent.h"
#include "common/Fixture.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "events/ReportCheck.h"
#include "host/WaitUntil.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

using sgtest::DownloadFault;
using sgtest::InstallScene;

constexpr char kLogSource[] = "SelfGuardWorker";
constexpr char kTaskResultMessage[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
constexpr char kLastError[] = ",last error is ";
// 2023-11-14 22:13:20 UTC.
constexpr time_t kNow = 1700000000;
// Must name the same second as kNow, which holds only in the UTC zone that TaskClock sets.
constexpr char kNowText[] = "2023-11-14 22:13:20";
// Passed on as the value of the failing eBPF start. The answer to that task does not repeat it: it
// carries code -2 and a text with 137.
constexpr int kLoaderRefusal = -5;

// The index is derived from the id, "17" giving "idx-17", so a result that mixed up the two fields
// would be noticed.
SelfGuardRtapMessageInfo Task(const std::string& taskId, const std::string& cmdType,
                              bool kernelGray = true)
{
    return SelfGuardRtapMessageInfo{kernelGray, taskId, "idx-" + taskId, cmdType};
}

std::string SysInfo()
{
    return std::string(",x86,") + sgtest::kOsName + "," + sgtest::kKernelRelease;
}

// The results sent, oldest first.
std::vector<Json::Value> SentResults()
{
    std::vector<Json::Value> results;
    for (const SentMsgRecord& sent : GetMsgTransmitInstance()->SentMessages()) {
        // A message of another name fails the test, but the loop goes on and still parses it.
        EXPECT_EQ(sent.name, kTaskResultMessage);
        results.push_back(sgtest::ParseJson(sent.payload));
    }
    return results;
}

// Returns a reference into its argument. With a temporary, as in the install test, the value has
// to be copied out within the same expression; keeping the reference would leave it dangling.
const Json::Value& ExecInfo(const Json::Value& result)
{
    return result["check_msg"][0]["execinfo"][0];
}

// The agent's clock at a fixed second of UTC.
class TaskClock {
public:
    // The member sets TZ before the body runs, so tzset already reads UTC; without it the result
    // would show the time zone of the machine.
    TaskClock() : m_timeZone("TZ", "UTC")
    {
        tzset();
        // The clock stands still, so a task starts and ends in the same second: "stm" equals "etm"
        // and "exectime" is 0.
        zyn::test::SetCurrentTime(kNow);
    }
    ~TaskClock() { tzset(); }

    TaskClock(const TaskClock&) = delete;
    TaskClock& operator=(const TaskClock&) = delete;

private:
    sgtest::ScopedEnv m_timeZone;
};

TEST(HandleMessage, InstallTaskThroughTheQueueEndsInTheExactResult)
{
    InstallScene scene;
    const TaskClock clock;
    scene.AddUnitFiles();
    CSelfGuardWorker& worker = scene.Worker();
    worker.PushMessage(Task("task-17", "install"));
    // Pushing only queues the task; the work and the answer come with HandleMessage.
    EXPECT_TRUE(GetMsgTransmitInstance()->SentMessages().empty());
    worker.HandleMessage();
    EXPECT_EQ(worker.GetMessageCount(), 0u);

    // Digest, then the image, from the loopback server; the image loaded with its parameter.
    const std::string base = std::string("/download/linux64/Quorvane/") + sgtest::kDriverVersion +
                             "/" + scene.download.agent.KoSubPath();
    // Compares the whole list, so a repeated or additional request fails as well as a wrong order.
    EXPECT_EQ(scene.download.server.Requests(), (std::vector<std::string>{base + ".md5", base}));
    EXPECT_EQ(scene.Driver().Image(), sgtest::DriverImage());
    EXPECT_EQ(scene.Driver().Parameters(), std::string("arg_suffix=") + sgtest::kDoExecveSymbol);
    EXPECT_EQ(scene.Driver().WorkMode(), sgtest::kConfiguredWorkMode);
    EXPECT_EQ(scene.Driver().SafePaths(),
              (std::vector<std::string>{sgtest::kUnitFile, sgtest::kWantedUnitFile,
                                        scene.download.agent.RootDir()}));
    EXPECT_EQ(scene.Driver().Status(), 1);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_ON);
    EXPECT_TRUE(scene.config->GetSelfGuardDriverState());
    EXPECT_TRUE(scene.config->SelfGuardDriverMode());
    EXPECT_EQ(scene.config->GetSelfGuardVersion(), "00_11");

    const std::vector<SentMsgRecord> sent = GetMsgTransmitInstance()->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, kTaskResultMessage);
    EXPECT_EQ(sent[0].traceId, "");
    EXPECT_EQ(sent[0].priority, 2);
    EXPECT_EQ(sent[0].flags, 0);
    // The error number varies; everything around it is fixed.
    const std::string errMsg = ExecInfo(sgtest::ParseJson(sent[0].payload))["errMsg"].asString();
    // Checks the one variable part by its pattern. The text is then pasted into the expected
    // payload in both places where it occurs, so the rest can be compared byte by byte.
    sgtest::ExpectNumberedText(errMsg, kLastError);
    // jsoncpp keeps object members sorted by name, so a field added to the result appears here at
    // its alphabetical place, not at the end.
    EXPECT_EQ(sent[0].payload, std::string("{\n"
                                           "\t\"check_msg\" : \n"
                                           "\t[\n"
                                           "\t\t{\n"
                                           "\t\t\t\"action\" : \"scan\",\n"
                                           "\t\t\t\"errmsg\" : \"") +
                                   errMsg +
                                   "\",\n"
                                   "\t\t\t\"execinfo\" : \n"
                                   "\t\t\t[\n"
                                   "\t\t\t\t{\n"
                                   "\t\t\t\t\t\"cmdType\" : \"install\",\n"
                                   "\t\t\t\t\t\"errCode\" : 0,\n"
                                   "\t\t\t\t\t\"errMsg\" : \"" +
                                   errMsg +
                                   "\"\n"
                                   "\t\t\t\t}\n"
                                   "\t\t\t],\n"
                                   "\t\t\t\"execresult\" : 1,\n"
                                   "\t\t\t\"exectime\" : 0,\n"
                                   "\t\t\t\"module_id\" : \"quorvane-config\",\n"
                                   "\t\t\t\"module_type\" : 1\n"
                                   "\t\t}\n"
                                   "\t],\n"
                                   "\t\"cmd_idx\" : \"idx-task-17\",\n"
                                   "\t\"etm\" : \"" +
                                   kNowText +
                                   "\",\n"
                                   "\t\"execresult\" : 1,\n"
                                   "\t\"os_version\" : \"linux\",\n"
                                   "\t\"pro_version\" : 1,\n"
                                   "\t\"status\" : \"success\",\n"
                                   "\t\"stm\" : \"" +
                                   kNowText +
                                   "\",\n"
                                   "\t\"task_id\" : \"task-17\",\n"
                                   "\t\"version\" : \"" +
                                   sgtest::kClientVersion +
                                   "\"\n"
                                   "}\n");
    EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_INFO, "begin to install self guard"));
    EXPECT_TRUE(scene.download.log.HasLine(
        kLogSource, SG_LOG_INFO, "install self guard error code is 0, error is " + errMsg));
}

using Arrange = std::function<void(InstallScene&)>;

// Wraps a fixed text for the table, where some expected texts can only be built from the scene.
// The text is captured by value because the argument is often a temporary.
std::function<std::string(const InstallScene&)> Said(const std::string& text)
{
    return [text](const InstallScene&) { return text; };
}

// No module build for this kernel: the eBPF program starts with this outcome.
Arrange NoModuleBuild(int startOutcome = SECGUARD_TEST_START_RUNNING, int startValue = 0)
{
    // The 404 for the digest is what sends the worker to eBPF, and the announced outcome decides
    // how that start ends. Both values are captured by copy, since the function returned here runs
    // later.
    return [startOutcome, startValue](InstallScene& scene) {
        scene.download.server.SetFault(DownloadFault::NO_DIGEST);
        scene.AnnounceEbpfStart(startOutcome, startValue);
    };
}

struct TaskCase {
    const char* name;
    InstallScene::Kernel kernel;
    // May be empty, for cases that need no preparation.
    Arrange arrange;
    SelfGuardRtapMessageInfo task;
    int errCode;
    // errMsg is this text, ",last error is " with a number, then the system suffix if asked.
    std::function<std::string(const InstallScene&)> errMsgStart;
    bool sysInfo;
    // What the host is told about the driver afterwards.
    bool driverState;
    // Read with the field above: true and false means eBPF is running, true and true the kernel
    // module, false and false that nothing was started.
    bool driverMode;
    // A line the worker logs at level 4, nullptr for none.
    const char* infoLog;
};

TEST(HandleMessage, EveryTaskIsAnsweredWithItsOutcome)
{
    constexpr InstallScene::Kernel kEbpf = InstallScene::EBPF_KERNEL;
    const std::string kernel = std::string("kernel: ") + sgtest::kKernelRelease;
    // Named and kept outside the table because a row stores only its c_str() pointer, which must
    // stay valid through the loop.
    const std::string goodWithoutKernelGray =
        std::string("kernel gray false while install looking good: ") + sgtest::kKernelRelease;
    // Some rows are pairs. The first two differ only in kernelGray: the same fallback to eBPF
    // answers -136 with it and -10 without. The two rows with code -118 start from the same state,
    // and only the one with kernelGray keeps its text, "state is 2".
    const std::vector<TaskCase> cases = {
        {"install through eBPF", kEbpf, NoModuleBuild(), Task("1", "install"), -136,
         Said("download ko md5 file fail"), false, true, false, nullptr},
        {"install without kernelGray through eBPF", kEbpf, NoModuleBuild(),
         Task("2", "install", false), -10, Said(kernel), false, true, false,
         "kernel gray is false"},
        {"install without kernelGray through the kernel module", kEbpf, nullptr,
         Task("3", "install", false), 0, Said(""), false, true, true,
         goodWithoutKernelGray.c_str()},
        {"install without kernelGray on a kernel without eBPF", InstallScene::KERNEL_WITHOUT_EBPF,
         nullptr, Task("4", "install", false), -2, Said(""), true, false, false, nullptr},
        {"install without kernelGray whose eBPF start fails", kEbpf,
         NoModuleBuild(SECGUARD_TEST_START_FAILS, kLoaderRefusal), Task("5", "install", false), -2,
         Said("ebpf install failure code:137 " + kernel + " download ko md5 file fail"), true,
         false, false, nullptr},
        {"install without kernelGray drops the text of other failures", kEbpf,
         [](InstallScene&) { SetSelfGuardState(SELF_GUARD_STATE_INIT); },
         Task("6", "install", false), -118, Said(""), false, false, false, nullptr},
        {"install refused by the state", kEbpf,
         [](InstallScene&) { SetSelfGuardState(SELF_GUARD_STATE_INIT); }, Task("7", "install"),
         -118, Said("state is 2"), false, false, false, nullptr},
        {"install whose image does not match its digest", kEbpf,
         [](InstallScene& scene) { scene.download.server.SetFault(DownloadFault::WRONG_DIGEST); },
         Task("8", "install"), -5,
         [](const InstallScene& scene) {
             // Built from the scene the case ran in, so it cannot be a fixed text like the others.
             return scene.download.ImageFailureText() +
                    "the downloaded driver bin does not match its md5, removed";
         },
         true, false, false, nullptr},
        {"unknown command", kEbpf, nullptr, Task("9", "upgrade"), -101,
         Said("unsupported cmd type"), false, false, false, nullptr},
    };
    for (const TaskCase& taskCase : cases) {
        SCOPED_TRACE(taskCase.name);
        InstallScene scene(taskCase.kernel);
        // A row with nullptr holds an empty function, and calling that would throw.
        if (taskCase.arrange) {
            taskCase.arrange(scene);
        }
        // Set to what no case would leave, so each case shows what it wrote.
        scene.config->SetSelfGuardDriverState(!taskCase.driverState);
        // Only the kernel module case ends with true, so starting from false shows that it was
        // written there; for the other rows it shows that the mode was not raised.
        scene.config->SetSelfGuardDriverMode(false);
        CSelfGuardWorker& worker = scene.Worker();
        worker.PushMessage(taskCase.task);
        worker.HandleMessage();

        const std::vector<Json::Value> results = SentResults();
        // Has to be an ASSERT, as the lines below index the first result.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["task_id"].asString(), taskCase.task.taskId);
        EXPECT_EQ(results[0]["cmd_idx"].asString(), taskCase.task.cmdIdx);
        const Json::Value& info = ExecInfo(results[0]);
        EXPECT_EQ(info["cmdType"].asString(), taskCase.task.cmdType);
        EXPECT_EQ(info["errCode"].asInt(), taskCase.errCode);
        // The refused install, for example, expects "state is 2" followed by ",last error is " and
        // a number, with nothing after it; a row that asks for the system suffix expects ",x86,"
        // with the system name and kernel release behind the number.
        sgtest::ExpectNumberedText(info["errMsg"].asString(),
                                   taskCase.errMsgStart(scene) + std::string(kLastError),
                                   taskCase.sysInfo ? SysInfo() : std::string());
        // The text appears twice in a result, once for the module and once for the command, and
        // both must agree.
        EXPECT_EQ(results[0]["check_msg"][0]["errmsg"], info["errMsg"]);
        EXPECT_EQ(scene.config->GetSelfGuardDriverState(), taskCase.driverState);
        EXPECT_EQ(scene.config->SelfGuardDriverMode(), taskCase.driverMode);
        if (taskCase.infoLog != nullptr) {
            EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_INFO, taskCase.infoLog));
        }
    }
}

TEST(HandleMessage, InstallWithoutKernelGrayOnAKernelWithoutEbpfTouchesNothing)
{
    InstallScene scene(InstallScene::KERNEL_WITHOUT_EBPF);
    CSelfGuardWorker& worker = scene.Worker();
    worker.PushMessage(Task("1", "install", false));
    worker.HandleMessage();
    // The table above checks the answer to this task; here the point is that the refusal comes
    // before any download, driver call or directory.
    EXPECT_TRUE(scene.download.server.Requests().empty());
    EXPECT_TRUE(scene.Driver().Calls().empty());
    EXPECT_FALSE(sgtest::Exists(scene.download.agent.InstallDir()));
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_TRUE(scene.download.log.HasLine(kLogSource, SG_LOG_INFO, "kernel gray is false"));
}

// Only a forced removal goes through the back-ends whatever the state; without an uninstall
// program at hand, the other removal in state 1 is refused.
TEST(HandleMessage, UninstallTasksRemoveTheDriverAsTheirTypeSays)
{
    struct RemovalCase {
        const char* cmdType;
        SELF_GUARD_STATE start;
        int errCode;
        std::string errMsgStart;
        SELF_GUARD_STATE end;
        bool removed;
    };
    // The last two rows start in the same state and differ only in the command: the plain removal
    // stops with -116, leaves the driver and its directory and ends in the removing state, while
    // the forced one clears everything.
    const RemovalCase cases[] = {
        {"uninstall", SELF_GUARD_STATE_OFF, 0, "", SELF_GUARD_STATE_REMOVED, true},
        {"uninstall", SELF_GUARD_STATE_OLD_REMOVED, -116, "get self guard uninstall app fail",
         SELF_GUARD_STATE_REMOVING, false},
        {"force_uninstall", SELF_GUARD_STATE_OLD_REMOVED, 0, "", SELF_GUARD_STATE_REMOVED, true},
    };
    for (const RemovalCase& removalCase : cases) {
        SCOPED_TRACE(removalCase.cmdType + std::string(" from state ") +
                     std::to_string(removalCase.start));
        InstallScene scene;
        // Gives the removal something to undo. Driver, directory and version must afterwards be
        // gone together or, where the removal was refused, all still be there.
        scene.LoadModule(true);
        SetSelfGuardState(removalCase.start);
        scene.config->SetSelfGuardVersion("00_11");
        CSelfGuardWorker& worker = scene.Worker();
        worker.PushMessage(Task("r", removalCase.cmdType));
        worker.HandleMessage();

        const std::vector<Json::Value> results = SentResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(ExecInfo(results[0])["cmdType"].asString(), removalCase.cmdType);
        EXPECT_EQ(ExecInfo(results[0])["errCode"].asInt(), removalCase.errCode);
        sgtest::ExpectNumberedText(ExecInfo(results[0])["errMsg"].asString(),
                                   removalCase.errMsgStart + kLastError);
        EXPECT_EQ(GetSelfGuardState(), removalCase.end);
        EXPECT_EQ(scene.Driver().IsLoaded(), !removalCase.removed);
        EXPECT_EQ(sgtest::Exists(scene.download.agent.InstallDir()), !removalCase.removed);
        EXPECT_EQ(scene.config->GetSelfGuardVersion(), removalCase.removed ? "" : "00_11");
        // Expected false in every row, even where the removal was refused and the driver is still
        // loaded.
        EXPECT_FALSE(scene.config->GetSelfGuardDriverState());
    }
}

TEST(HandleMessage, QueuedTasksRunInOrderAndEachIsAnsweredOnce)
{
    InstallScene scene;
    // With this state the install in the middle finds the guard already on and answers 0 without
    // contacting the server.
    SetSelfGuardState(SELF_GUARD_STATE_ON);
    CSelfGuardWorker& worker = scene.Worker();
    // Unknown commands stand on both sides of the install, so a task answered with -101 must not
    // keep the next one from running.
    worker.PushMessage(Task("a", "upgrade"));
    worker.PushMessage(Task("b", "install"));
    worker.PushMessage(Task("c", "repair"));
    worker.HandleMessage();
    EXPECT_EQ(worker.GetMessageCount(), 0u);
    const std::vector<Json::Value> results = SentResults();
    ASSERT_EQ(results.size(), 3u);
    const char* const order[] = {"a", "b", "c"};
    const int codes[] = {-101, 0, -101};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i]["task_id"].asString(), order[i]);
        EXPECT_EQ(ExecInfo(results[i])["errCode"].asInt(), codes[i]);
    }
    sgtest::ExpectNumberedText(ExecInfo(results[1])["errMsg"].asString(),
                               std::string("self guard is installed") + kLastError);
    // Nothing was installed again.
    EXPECT_TRUE(scene.download.server.Requests().empty());
    // The queue is empty now, so a second call must not add an answer to the three already sent.
    worker.HandleMessage();
    EXPECT_EQ(GetMsgTransmitInstance()->SentMessages().size(), 3u);
}

// A stop of the thread that runs the tasks, made while an install waits on a stalled server.
TEST(HandleMessageThreads, StopAbortsTheStalledTransferAnswersItsTaskAsFailedAndKeepsTheRestQueued)
{
    struct Case {
        DownloadFault fault;
        std::function<bool(InstallScene&)> stalled;
    };
    // Each condition tells when the worker is sure to be inside the transfer. A stalled digest
    // shows only as a logged request, as no byte is ever sent; for the image, a logged request
    // would be too early, so the test waits for body bytes.
    const Case cases[] = {
        {DownloadFault::STALLED_DIGEST,
         [](InstallScene& scene) { return scene.download.server.Requests().size() == 1; }},
        {DownloadFault::STALLED_IMAGE,
         [](InstallScene& scene) { return scene.download.server.StalledBytesSent() > 0; }},
    };
    for (const Case& stallCase : cases) {
        SCOPED_TRACE(static_cast<int>(stallCase.fault));
        InstallScene scene;
        scene.download.server.SetFault(stallCase.fault);
        CSelfGuardWorker& worker = scene.Worker();
        for (const char* taskId : {"1", "2", "3"}) {
            worker.PushMessage(Task(taskId, "install"));
        }
        zyn::CStopEvent stop;
        std::thread tasks([&] {
            // Made on the thread that runs the tasks and kept until HandleMessage returns, so the
            // stop reaches the transfer made in between.
            const zyn::CThreadStopBinding binding(stop);
            worker.HandleMessage();
        });
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still
        // joinable, which ends the whole process.
        EXPECT_TRUE(hosttest::WaitUntil([&] { return stallCase.stalled(scene); }));

        stop.RequestStop();
        // Joined before the results are read, so nothing is still being written to them. The stop
        // event and the worker, captured by reference, outlive the thread for the same reason.
        tasks.join();

        const std::vector<Json::Value> results = SentResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["task_id"].asString(), "1");
        // A failed digest request normally leads on to eBPF and answers -136. After a stop there
        // must be no such fallback, so both cases give -5 and the loader stays off.
        EXPECT_EQ(ExecInfo(results[0])["errCode"].asInt(), -5);
        // Three tasks were pushed and one was answered, so two must still be waiting: a stop ends
        // the loop over the queue and does not drop its content.
        EXPECT_EQ(worker.GetMessageCount(), 2u);
        // Nothing loaded, neither the module nor the eBPF program, and no part left on disk.
        EXPECT_FALSE(scene.Driver().IsLoaded());
        EXPECT_FALSE((**scene.ebpf).IsLoaderRunning());
        EXPECT_FALSE(sgtest::Exists(scene.download.agent.DriverPath()));
        EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
        // The transfer the stop ended is told as what it is, no fault.
        EXPECT_TRUE(scene.download.log.HasLine("DownloadDriverImage", SG_LOG_INFO,
                                               ": stopped before the transfer ended"));
        // The line above finds the text at information level; this makes sure it was not logged as
        // an error as well.
        EXPECT_FALSE(
            scene.download.log.Contains("stopped before the transfer ended", SG_LOG_ERROR));
    }
}

}  // namespace
