/*
 * Exercises the eBPF manager against a controllable loader library: loading it, sending commands,
 * receiving an event, and starting and stopping the program thread. Tests first call InitMgr, then
 * set the loader's next outcome, install, and compare the manager's results and log with what the
 * library recorded. Refusal tests share one helper that tries the operations on a manager without
 * a usable library. Fixture objects are new for each test, but within a test the log and the
 * recorded commands build up, so loops clear the log or count the records.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EbpfTestSupport.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SecGuardControl.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

using sgtest::EbpfMgrTest;
using sgtest::kObjectPath;
using sgtest::LoaderControl;

constexpr char kAgentRoot[] = "/opt/ostrum";
constexpr char kOtherObjectPath[] = "/opt/ostrum/secguard/other.bpf.o";
constexpr char kStopFailureText[] = "stop ebpf work failure";

// The cases that start the program thread, which meets the caller's on every stop.
class EbpfMgrThreads : public EbpfMgrTest {};

// One operation and what a manager without a usable loader must answer. The manager is passed to
// the call, so the table captures nothing.
struct RefusalCase {
    const char* operation;
    std::function<bool(CSecGuardEbpfMgr&)> call;
    bool expected;
    const char* logText;
    int logLevel;
};

// Every operation fails at once and logs why; uninstalling counts as done.
void ExpectEveryOperationRefused(CSecGuardEbpfMgr& mgr, const zyn::CLogCapture& log,
                                 const char* uninstallLog, int uninstallLevel)
{
    // The number in the "set path" lines is the command's code: 2 and 3 add and remove a path, 4
    // and 5 add and remove a process. It tells apart four operations that share one message.
    const std::vector<RefusalCase> cases = {
        {"InstallSecGuard", [](CSecGuardEbpfMgr& m) { return m.InstallSecGuard(kObjectPath); },
         false, "not support for install", SG_LOG_ERROR},
        {"IsLoaderRunning", [](CSecGuardEbpfMgr& m) { return m.IsLoaderRunning(); }, false,
         "not support for checking running", SG_LOG_INFO},
        {"SetStatus", [](CSecGuardEbpfMgr& m) { return m.SetStatus(true); }, false,
         "not support for set status", SG_LOG_ERROR},
        {"SafePathAdd", [](CSecGuardEbpfMgr& m) { return m.SafePathAdd(kAgentRoot); }, false,
         "not support for set path:2", SG_LOG_ERROR},
        {"SafePathRemove", [](CSecGuardEbpfMgr& m) { return m.SafePathRemove(kAgentRoot); }, false,
         "not support for set path:3", SG_LOG_ERROR},
        {"SafeProcAdd", [](CSecGuardEbpfMgr& m) { return m.SafeProcAdd(kAgentRoot); }, false,
         "not support for set path:4", SG_LOG_ERROR},
        {"SafeProcRemove", [](CSecGuardEbpfMgr& m) { return m.SafeProcRemove(kAgentRoot); }, false,
         "not support for set path:5", SG_LOG_ERROR},
        {"UninstallSecGuard",
         [](CSecGuardEbpfMgr& m) {
             // Both halves of the contract are folded into one result: uninstall returns true and
             // also leaves the error text empty.
             std::string errorText;
             return m.UninstallSecGuard(errorText) && errorText.empty();
         },
         true, uninstallLog, uninstallLevel},
    };
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(refusal.operation);
        EXPECT_EQ(refusal.call(mgr), refusal.expected);
        EXPECT_TRUE(log.HasLine(sgtest::kEbpfLogSource, refusal.logLevel, refusal.logText));
    }
    // None of the refused calls, the install included, may have started the thread.
    EXPECT_FALSE(mgr.IsThreadRunning());
}

TEST_F(EbpfMgrTest, UnsupportedKernelLoadsNothingAndRefusesEverything)
{
    // Hides the fixture's supported release until the body ends. The library copy and the BTF
    // files are still there, so the release alone causes the refusal.
    sgtest::ScopedKernelRelease release("5.4.0-150-generic");
    ASSERT_FALSE(InitMgr());
    EXPECT_TRUE(Logged(SG_LOG_INFO, "secguard ebpf not support:[5.4.0-150-generic]"));
    EXPECT_FALSE(Mgr().IsSupported());
    // The library file lies ready in the application directory, so its absence from the process
    // shows that the kernel check comes before loading.
    EXPECT_FALSE(Control().IsLoaded());
    ExpectEveryOperationRefused(Mgr(), m_log, "not support for uninstall", SG_LOG_INFO);
}

TEST_F(EbpfMgrTest, MissingLibraryLeavesEveryOperationRefusing)
{
    // Undoes the copy made by the fixture's constructor, leaving a supported kernel without a
    // loader.
    std::filesystem::remove(m_appDir.LibraryPath());
    ASSERT_FALSE(InitMgr());
    EXPECT_TRUE(Logged(SG_LOG_SEVERE, "loader failure :" + m_appDir.LibraryPath() + " "));
    // Support describes the kernel and not the library, so it stays true here. That is also why
    // uninstalling now logs a failed initialisation instead of a missing support.
    EXPECT_TRUE(Mgr().IsSupported());
    ExpectEveryOperationRefused(Mgr(), m_log, "secguard init failure. cannot uninstall",
                                SG_LOG_ERROR);
}

TEST_F(EbpfMgrTest, AlreadyLoadedLibraryIsNotUsed)
{
    // Loaded by someone else before the manager; stays loaded like every copy.
    ASSERT_NE(dlopen(m_appDir.LibraryPath().c_str(), RTLD_NOW), nullptr) << dlerror();
    ASSERT_FALSE(InitMgr());
    EXPECT_TRUE(Logged(SG_LOG_SEVERE, "[" + m_appDir.LibraryPath() + "] loader already existed"));
    EXPECT_TRUE(Mgr().IsSupported());
    ExpectEveryOperationRefused(Mgr(), m_log, "secguard init failure. cannot uninstall",
                                SG_LOG_ERROR);
    // This handle refers to the copy that was loaded first, so its records would show a command, a
    // stop or a callback from the manager.
    const LoaderControl control = Control();
    EXPECT_TRUE(control.Commands().empty());
    EXPECT_EQ(control.StopCount(), 0u);
    EXPECT_EQ(control.Deliver(ebpf_loader_event{}), -ENOENT) << "no callback registered";
}

// A library that loads but cannot be used, with the log line for the step at which it is given up.
struct UnusableLibraryCase {
    const char* name;
    const char* libraryFile;
    const char* logText;
};

class EbpfMgrUnusableLibraryTest : public EbpfMgrTest,
                                   public testing::WithParamInterface<UnusableLibraryCase> {
protected:
    // The parameter is already set when gtest constructs the fixture, so the base class can copy
    // the right library before the body runs.
    EbpfMgrUnusableLibraryTest() : EbpfMgrTest(GetParam().libraryFile) {}
};

TEST_P(EbpfMgrUnusableLibraryTest, LibraryIsUnloadedAndRefused)
{
    ASSERT_FALSE(InitMgr());
    EXPECT_TRUE(Logged(SG_LOG_SEVERE, GetParam().logText));
    EXPECT_FALSE(Control().IsLoaded()) << "the loader object releases the library";
    ExpectEveryOperationRefused(Mgr(), m_log, "secguard init failure. cannot uninstall",
                                SG_LOG_ERROR);
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Libraries, EbpfMgrUnusableLibraryTest,
    testing::Values(UnusableLibraryCase{"WithoutGetter", sgtest::kLibraryWithoutGetter,
                                        "resolve loader function getter: failure"},
                    UnusableLibraryCase{"WithoutOperations", sgtest::kLibraryWithNullLoader,
                                        "get ebpf loader operations failure"}),
    [](const testing::TestParamInfo<UnusableLibraryCase>& param) { return param.param.name; });

TEST_F(EbpfMgrTest, InitLoadsLibraryAndRegistersTheEventCallback)
{
    ASSERT_TRUE(InitMgr());
    EXPECT_TRUE(Mgr().IsSupported());
    const LoaderControl control = Control();
    ASSERT_TRUE(control.IsLoaded());

    // No program is installed at this point, so the delivery succeeds only because Init has
    // registered the callback.
    ebpf_loader_event record{};
    record.kind = LOADER_EVENT_SIGNAL;
    record.signal = 15;
    record.src_pid = 4242;
    EXPECT_EQ(control.Deliver(record), 0);
    kernel_event_ex event{};
    unsigned int errorCode = 0;
    // The record comes back out of the manager in its own event type: the signal moves to the
    // target's process part, while the sender's pid keeps its name.
    ASSERT_TRUE(Mgr().GetEvent(&event, errorCode));
    EXPECT_EQ(event.src_pid, 4242);
    EXPECT_EQ(event.target.process.signal, 15);

    // Once loaded, a second Init keeps the library it has.
    m_log.Clear();
    // A second pass through loading would find the library already in the process, the case that
    // is refused above. Success with an empty log shows that Init returned early.
    EXPECT_TRUE(Mgr().Init());
    EXPECT_TRUE(m_log.Records().empty());
}

TEST_F(EbpfMgrTest, NothingRunsAndNothingIsStoppedBeforeAnInstall)
{
    ASSERT_TRUE(InitMgr());
    const LoaderControl control = Control();
    EXPECT_FALSE(Mgr().IsLoaderRunning());
    EXPECT_FALSE(Mgr().SetStatus(true)) << "no program to switch on";
    // The result logged is the code for "no such process", so the command failed for want of a
    // program and not for want of a library.
    EXPECT_TRUE(Logged(SG_LOG_INFO, "set state: " + std::to_string(-ESRCH)));
    EXPECT_FALSE(Mgr().SafeProcAdd(kAgentRoot));

    std::string errorText;
    // Unlike the commands, an uninstall with nothing to stop is a success.
    EXPECT_TRUE(Mgr().UninstallSecGuard(errorText));
    EXPECT_TRUE(errorText.empty());
    EXPECT_EQ(control.StopCount(), 0u) << "a stop with nothing running could end the next run";
}

// The status travels as eight bytes in the machine's own byte order, so "on" is a 64-bit 1 and not
// a single byte.
std::vector<uint8_t> StatusPayload(uint64_t status)
{
    std::vector<uint8_t> payload(sizeof(status));
    std::memcpy(payload.data(), &status, sizeof(status));
    return payload;
}

std::vector<uint8_t> PathPayload(const std::string& path)
{
    // The terminating zero is part of the payload and of its length: "/opt/ostrum" has 11
    // characters and gives 12 bytes.
    return std::vector<uint8_t>(path.c_str(), path.c_str() + path.size() + 1);
}

// The record as the library received it: code, length, payload and zeros everywhere else.
void ExpectCommand(const ebpf_loader_cmd& received, uint32_t code,
                   const std::vector<uint8_t>& payload)
{
    // The single fields are compared first because a mismatch there says more than the comparison
    // of the whole record below.
    EXPECT_EQ(received.cmd, code);
    EXPECT_EQ(received.data_len, payload.size());
    EXPECT_EQ(received.reserved_word, 0u);
    ebpf_loader_cmd expected;
    // memset also clears padding between the fields, which memcmp compares too.
    std::memset(&expected, 0, sizeof(expected));
    expected.cmd = code;
    expected.data_len = payload.size();
    std::memcpy(expected.data, payload.data(), payload.size());
    EXPECT_EQ(std::memcmp(&received, &expected, sizeof(expected)), 0)
        << "a byte beyond the written fields is not zero";
}

// One manager call and the record the library must have received for it, with the log line that
// reports the result.
struct CommandCase {
    const char* name;
    std::function<bool(CSecGuardEbpfMgr&)> send;
    uint32_t code;
    std::vector<uint8_t> payload;
    std::string logText;
};

TEST_F(EbpfMgrThreads, CommandsReachTheLibraryZeroFilled)
{
    const std::string path(kAgentRoot);
    // With its terminator this fills 256 bytes, the longest path that is accepted; one character
    // more is refused in the test after this one.
    const std::string longest(255, 'p');
    // The lambdas hold the two paths by reference, which works because the table lives no longer
    // than they do. The status rows share a log text, so their payloads are what tells on from
    // off.
    const std::vector<CommandCase> cases = {
        {"status on", [](CSecGuardEbpfMgr& m) { return m.SetStatus(true); }, LOADER_CMD_SET_STATUS,
         StatusPayload(1), "set state: 0"},
        {"status off", [](CSecGuardEbpfMgr& m) { return m.SetStatus(false); },
         LOADER_CMD_SET_STATUS, StatusPayload(0), "set state: 0"},
        {"add safe path", [&](CSecGuardEbpfMgr& m) { return m.SafePathAdd(path); },
         LOADER_CMD_ADD_SAFE_PATH, PathPayload(path), "io cmd:2, r:0, path:[/opt/ostrum]"},
        {"remove safe path", [&](CSecGuardEbpfMgr& m) { return m.SafePathRemove(path); },
         LOADER_CMD_REMOVE_SAFE_PATH, PathPayload(path), "io cmd:3, r:0, path:[/opt/ostrum]"},
        {"add safe process", [&](CSecGuardEbpfMgr& m) { return m.SafeProcAdd(path); },
         LOADER_CMD_ADD_SAFE_PROC, PathPayload(path), "io cmd:4, r:0, path:[/opt/ostrum]"},
        {"remove safe process", [&](CSecGuardEbpfMgr& m) { return m.SafeProcRemove(path); },
         LOADER_CMD_REMOVE_SAFE_PROC, PathPayload(path), "io cmd:5, r:0, path:[/opt/ostrum]"},
        {"255-character path", [&](CSecGuardEbpfMgr& m) { return m.SafePathAdd(longest); },
         LOADER_CMD_ADD_SAFE_PATH, PathPayload(longest), "io cmd:2, r:0, path:[" + longest + "]"},
    };
    ASSERT_TRUE(InitMgr());
    // Commands fail while no program runs, so the install has to come first.
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
    const LoaderControl control = Control();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const CommandCase& command = cases[index];
        SCOPED_TRACE(command.name);
        EXPECT_TRUE(command.send(Mgr()));
        EXPECT_TRUE(Logged(SG_LOG_INFO, command.logText));
        const std::vector<ebpf_loader_cmd> received = control.Commands();
        // The library keeps earlier records, so after the first command one is expected and after
        // the seventh seven. The count shows that each call sent exactly one, and it guards the
        // back() below against an empty list.
        ASSERT_EQ(received.size(), index + 1);
        ExpectCommand(received.back(), command.code, command.payload);
    }
}

TEST_F(EbpfMgrTest, PathOf256CharactersNeverReachesTheLibrary)
{
    ASSERT_TRUE(InitMgr());
    // No program runs here, so the commands would fail in any case. The overflow lines are what
    // prove that the length was the reason, once for 256 and once for 257 characters.
    const std::string tooLong(256, 'p');
    EXPECT_FALSE(Mgr().SafePathAdd(tooLong));
    EXPECT_FALSE(Mgr().SafeProcAdd(tooLong + "q"));
    EXPECT_TRUE(Logged(SG_LOG_ERROR, "path length overflow:256"));
    EXPECT_TRUE(Logged(SG_LOG_ERROR, "path length overflow:257"));
    EXPECT_TRUE(Control().Commands().empty());
}

TEST_F(EbpfMgrThreads, LibraryResultDecidesTheCommandOutcome)
{
    ASSERT_TRUE(InitMgr());
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
    // Set after the install, so that the program is running and only the library's answer makes
    // the commands fail.
    Control().SetCommandResult(-5);
    EXPECT_FALSE(Mgr().SetStatus(true));
    EXPECT_FALSE(Mgr().SafeProcAdd(kAgentRoot));
    EXPECT_TRUE(Logged(SG_LOG_INFO, "set state: -5"));
    EXPECT_TRUE(Logged(SG_LOG_INFO, "io cmd:4, r:-5, path:[/opt/ostrum]"));
    // Both commands arrived although they failed: the manager passes the library's error on and
    // does not send the command again.
    EXPECT_EQ(Control().Commands().size(), 2u);
}

// A start outcome with its argument, and what the install must make of it. The waits are the
// one-second sleeps during the install; runStatus is the value logged when the run ends.
struct InstallCase {
    const char* name;
    int outcome;
    int value;
    bool installed;
    std::size_t waits;
    bool running;
    int runStatus;
};

TEST_F(EbpfMgrThreads, InstallWaitsForTheProgramAndUninstallStopsIt)
{
    // A program that reports running after three polls costs three sleeps. One that never reports
    // costs ten, after which the install still returns true although nothing is seen running. A
    // start that fails with -7 ends the waiting at once, returns false and leaves -7 in both the
    // failure line and the end line.
    const std::vector<InstallCase> cases = {
        {"running at once", SECGUARD_TEST_START_RUNNING, 0, true, 0, true, 0},
        {"running after three polls", SECGUARD_TEST_START_AFTER_POLLS, 3, true, 3, true, 0},
        {"never running", SECGUARD_TEST_START_NEVER, 0, true, 10, false, 0},
        {"start fails", SECGUARD_TEST_START_FAILS, -7, false, 0, false, -7},
    };
    ASSERT_TRUE(InitMgr());
    const LoaderControl control = Control();
    for (const InstallCase& install : cases) {
        SCOPED_TRACE(install.name);
        // Lines from an earlier row would otherwise satisfy the checks for this one, since "ebpf
        // running" is the same in each.
        m_log.Clear();
        control.SetStart(install.outcome, install.value);
        {
            // The recorder lives only for the install, so sleeps during the uninstall are not
            // counted.
            zyn::test::CSleepRecorder sleeps;
            EXPECT_EQ(Mgr().InstallSecGuard(kObjectPath), install.installed);
            EXPECT_EQ(sleeps.Calls().size(), install.waits);
            // Equal to the total above, so no sleep of another length was made.
            EXPECT_EQ(sleeps.CountOf(zyn::test::SleepCall::MILLISECONDS, 1000), install.waits);
        }
        EXPECT_EQ(Mgr().IsLoaderRunning(), install.running);
        // Works in both directions: the line must be there when the install failed and must be
        // missing when it succeeded.
        EXPECT_EQ(Logged(SG_LOG_SEVERE, "start ebpf failure: " + std::to_string(install.runStatus)),
                  !install.installed);

        std::string errorText;
        // Uninstalling must succeed in every row, also where the run has already ended or never
        // reported itself as running.
        EXPECT_TRUE(Mgr().UninstallSecGuard(errorText));
        EXPECT_TRUE(errorText.empty());
        EXPECT_FALSE(Mgr().IsThreadRunning());
        EXPECT_FALSE(Mgr().IsLoaderRunning());
        EXPECT_EQ(control.ObjectPath(), kObjectPath) << "handed over without the system root";
        EXPECT_TRUE(Logged(SG_LOG_INFO, "ebpf running"));
        EXPECT_TRUE(Logged(SG_LOG_INFO, "ebpf end: " + std::to_string(install.runStatus)));
    }
}

TEST_F(EbpfMgrThreads, ReinstallRunsTheNewObject)
{
    ASSERT_TRUE(InitMgr());
    const LoaderControl control = Control();
    // Covers both rounds, installs and uninstalls alike: a program that starts and stops at once
    // must cause no sleep.
    zyn::test::CSleepRecorder sleeps;
    for (const std::string object : {kObjectPath, kOtherObjectPath}) {
        control.SetStart(SECGUARD_TEST_START_RUNNING, 0);
        ASSERT_TRUE(Mgr().InstallSecGuard(object));
        EXPECT_TRUE(Mgr().IsLoaderRunning());
        std::string errorText;
        EXPECT_TRUE(Mgr().UninstallSecGuard(errorText));
        EXPECT_FALSE(Mgr().IsThreadRunning());
        // The second round would fail here if the manager or the library kept the first object's
        // path.
        EXPECT_EQ(control.ObjectPath(), object);
    }
    EXPECT_TRUE(sleeps.Calls().empty());
}

TEST_F(EbpfMgrThreads, InstallWhileTheProgramRunsIsRefused)
{
    ASSERT_TRUE(InitMgr());
    const LoaderControl control = Control();
    ASSERT_TRUE(Mgr().InstallSecGuard(kObjectPath));
    // The refusal must come without disturbing the running program, which the uninstall below then
    // stops normally.
    EXPECT_FALSE(Mgr().InstallSecGuard(kOtherObjectPath));
    EXPECT_TRUE(Logged(SG_LOG_SEVERE, "start ebpf work failure"));
    std::string errorText;
    EXPECT_TRUE(Mgr().UninstallSecGuard(errorText));
    // Still the first path, so the refused install never handed its object to the library.
    EXPECT_EQ(control.ObjectPath(), kObjectPath);
}

// Watched for a moment, so that a run which ends by itself as soon as it begins is seen ending.
void ExpectProgramKeepsRunning(CSecGuardEbpfMgr& mgr)
{
    // Fifty looks with a pause of two milliseconds watch the program for at least a tenth of a
    // second.
    constexpr int kLooks = 50;
    constexpr auto kPause = std::chrono::milliseconds(2);
    for (int look = 0; look < kLooks; ++look) {
        std::this_thread::sleep_for(kPause);
        // Thread and loader are checked together, because the thread could still be finishing
        // after the loader has stopped. The assertion ends the loop at the first failure.
        ASSERT_TRUE(mgr.IsThreadRunning() && mgr.IsLoaderRunning()) << "ended after " << look;
    }
}

// The module's removal always stops the eBPF back-end, whether it ran or not.
TEST_F(EbpfMgrThreads, UninstallThenInstallRunsTheProgram)
{
    ASSERT_TRUE(InitMgr());
    std::string errorText;
    // Nothing runs yet, so this stop has no target. If it were remembered, it would end the run
    // that the next line starts.
    ASSERT_TRUE(Mgr().UninstallSecGuard(errorText));
    EXPECT_TRUE(Mgr().InstallSecGuard(kObjectPath));
    EXPECT_TRUE(Mgr().IsLoaderRunning());
    ExpectProgramKeepsRunning(Mgr());
}

TEST_F(EbpfMgrThreads, NoCommandSucceedsOnceTheProgramIsStopped)
{
    ASSERT_TRUE(InitMgr());
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
    // The same command succeeds while the program runs, so its later failure can be put down to
    // the stop.
    EXPECT_TRUE(Mgr().SetStatus(true));
    std::string errorText;
    ASSERT_TRUE(Mgr().UninstallSecGuard(errorText));
    EXPECT_FALSE(Mgr().SetStatus(true));
    EXPECT_FALSE(Mgr().SafePathAdd(kAgentRoot));
    EXPECT_FALSE(Mgr().IsLoaderRunning());
}

TEST_F(EbpfMgrThreads, StopTheLoaderMissesFailsInTimeAndKeepsTheThread)
{
    ASSERT_TRUE(InitMgr());
    const LoaderControl control = Control();
    // The loader will count stop requests without acting on them, so the wait for the thread has
    // to end by its own limit.
    control.SetStopIgnored(true);
    ASSERT_NO_FATAL_FAILURE(InstallRunning());

    std::string errorText;
    // Returning at all is part of the test: the uninstall gives up and reports the failure instead
    // of joining a thread that does not end.
    EXPECT_FALSE(Mgr().UninstallSecGuard(errorText));
    EXPECT_EQ(errorText, kStopFailureText);
    EXPECT_TRUE(Logged(SG_LOG_SEVERE, kStopFailureText));
    EXPECT_GT(control.StopCount(), 1u) << "the stop is repeated while the wait lasts";
    EXPECT_TRUE(Mgr().IsThreadRunning()) << "kept to be joined later";
    EXPECT_TRUE(Mgr().IsLoaderRunning());
    EXPECT_FALSE(Mgr().InstallSecGuard(kOtherObjectPath)) << "the old program still runs";

    // Once the loader listens again, the kept thread is joined and a new run can start.
    control.SetStopIgnored(false);
    // The string still holds the first failure's text, which would make the check for an empty
    // text below fail.
    errorText.clear();
    EXPECT_TRUE(Mgr().UninstallSecGuard(errorText));
    EXPECT_TRUE(errorText.empty());
    EXPECT_FALSE(Mgr().IsThreadRunning());
    // Succeeds only if the kept thread was joined; the same call was refused while the old program
    // ran.
    ASSERT_TRUE(Mgr().InstallSecGuard(kOtherObjectPath));
    EXPECT_TRUE(Mgr().IsLoaderRunning());
    EXPECT_EQ(control.ObjectPath(), kOtherObjectPath);
}

// However an uninstall meets an install under way, the stop it sends never outlives it: a
// later uninstall ends whatever runs, and a later install runs again.
TEST_F(EbpfMgrThreads, UninstallRacingAnInstallLeavesNoStrayRunOrStop)
{
    constexpr int kRounds = 20;
    ASSERT_TRUE(InitMgr());
    zyn::test::CSleepRecorder sleeps;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string racingError;
        bool racingResult = false;
        // The thread writes its result and error text through references, so both may be read only
        // after the join.
        std::thread uninstaller([&] { racingResult = Mgr().UninstallSecGuard(racingError); });
        // The result is ignored on purpose: the uninstall may come before, during or after the
        // install, and either answer is right.
        Mgr().InstallSecGuard(kObjectPath);
        uninstaller.join();
        EXPECT_TRUE(racingResult) << racingError;

        std::string errorText;
        // If the racing uninstall came first, the program is still running now, and this one has
        // to end it. If it came last, there is nothing to stop, which also counts as success.
        EXPECT_TRUE(Mgr().UninstallSecGuard(errorText)) << errorText;
        EXPECT_FALSE(Mgr().IsThreadRunning());
        EXPECT_FALSE(Mgr().IsLoaderRunning());
    }
    // After twenty rounds an ordinary install must still come up, which it would not if a stop
    // from a race had been left pending.
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
}

}  // namespace
