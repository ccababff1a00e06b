/*
 * Exercises install, unload, module listing and device commands of the driver back-end behind
 * IDriverSecGuard, with an emulated driver in place of the kernel. An install reads the image
 * file, picks a symbol for the parameter text, calls init_module and opens the device; an unload
 * detaches the hooks, closes the device and deletes the module. The tests follow that path through
 * the recorded kernel calls, sleeps and log lines, so they check order and counts as well as
 * results. The symbol cache must exist before the back-end is used. Table tests create a further
 * emulated driver for each row and read their results from that one, not from the fixture's.
 */
#include "kernel/SecGuardProbe.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CurrentVersionCache.h"
#include "EmulatedDriverScope.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "ModuleImage.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ThreadUtil.h"
#include "common/Fixture.h"

namespace {

using quorvane::CallKind;
using quorvane::DriverCall;
using zyn::test::SleepCall;

constexpr char kLogSource[] = "kernel/SecGuardProbe";
constexpr char kDriverName[] = "Quorvane";
// The image is handed over whole, zero bytes included.
constexpr char kImagePayload[] = "quorvane image\0with a zero byte";
// The length comes from sizeof, so the embedded zero byte and the text behind it are kept; the
// minus one drops only the terminator that ends the literal. Built from the bare pointer, the
// string would stop after "quorvane image".
const std::string kImage =
    quorvane::MakeModuleImage(std::string(kImagePayload, sizeof kImagePayload - 1));
constexpr char kKallsymsSymbol[] = "do_execveat_common.isra.0";
// Milliseconds slept after each failed init_module or delete_module, the last failed one included.
constexpr unsigned long kRetryPause = 1000;
// Milliseconds slept once in a successful install and once in a successful unload. A load that
// fails three times never gets to this pause.
constexpr unsigned long kSettlePause = 50;
// The size counts the terminator, so at most 1023 characters of parameter text reach the driver.
constexpr std::size_t kParameterBufferSize = 1024;

// Results of the device commands another thread sent while delete_module was under way.
std::vector<int> s_commandsDuringDelete;

// delete_module of the emulated driver, after an event fetch from another thread: the unload
// as the guard thread meets it.
long DeleteModuleAfterAFetchElsewhere(const char* name, unsigned int flags)
{
    // The fetch needs a thread of its own because the unload runs on the calling one, and the test
    // asks what others get meanwhile. The join below ends it before the delete goes on, so the
    // vector is never touched by two threads at once.
    std::thread other([] {
        kernel_event_ex event{};
        s_commandsDuringDelete.push_back(kguard_event_get(&event, sizeof event));
    });
    other.join();
    return quorvane::CEmulatedDriver::DeleteModule(name, flags);
}

// Holds one back-end object and the emulated surroundings it works on. Every test starts with an
// empty call list and without a module list file; a test that needs the driver listed either
// installs it or calls ListDriver.
class SecGuardProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache comes first because an install stores the symbol it found there and can also
        // take it from there.
        CSingleton<CCurrentVersionCache>::NewInstance();
        m_probe = GetDriverSecGuard();
        ASSERT_NE(m_probe, nullptr);
    }

    void TearDown() override
    {
        // Undone in the reverse order of SetUp, so the back-end is gone before the cache it uses.
        // The fixture's members are destroyed only after TearDown, so the emulated driver is still
        // there for both removals.
        RemoveDriverSecGuard();
        CSingleton<CCurrentVersionCache>::RemoveInstance();
        zyn::test::ResetAll();
    }

    std::string WriteImage(const std::string& image = kImage)
    {
        // The path is the same on every call, so a repeated install overwrites the file instead of
        // leaving several behind.
        const std::string path = m_files / "Quorvane.ko";
        sgtest::WriteFile(path, image);
        return path;
    }

    void WriteKallsyms(const std::string& symbol)
    {
        // The wanted symbol stands on the second line, so a scan that took the first entry would
        // pick _text and fail the test.
        m_emu.Root().WriteFile("/proc/kallsyms",
                               "ffffffff81000000 T _text\n"
                               "ffffffff81400000 T " +
                                   symbol + "\n");
    }

    bool Install(bool useCachedSymbol = false)
    {
        m_errorText.clear();
        // Preset to a value no test expects, so that a later check for 0 or an errno proves the
        // install itself wrote the code.
        m_errorCode = 0xffffffffu;
        return m_probe->InstallSecGuardDriver(kDriverName, WriteImage(), m_errorText, m_errorCode,
                                              useCachedSymbol);
    }

    std::vector<CallKind> CallKinds()
    {
        // Reads the fixture's driver only. Tests that create their own emulated driver inside a
        // loop have to ask that one for its calls.
        std::vector<CallKind> kinds;
        for (const DriverCall& call : m_emu->Calls()) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    sgtest::ScopedEmulatedDriver m_emu;
    sgtest::TempDir m_files;
    zyn::test::CSleepRecorder m_sleeps;
    zyn::CLogCapture m_log;
    // Not owned here: GetDriverSecGuard hands out the shared object and RemoveDriverSecGuard in
    // TearDown ends it.
    IDriverSecGuard* m_probe = nullptr;
    std::string m_errorText;
    uint32_t m_errorCode = 0;
};

TEST_F(SecGuardProbeTest, FreshLoadPassesTheImageAndTheKallsymsSymbolThenOpensTheDevice)
{
    WriteKallsyms(kKallsymsSymbol);

    ASSERT_TRUE(Install());

    // Install preset the code to 0xffffffff, so zero here was written by the successful call.
    EXPECT_EQ(m_errorCode, 0u);
    EXPECT_TRUE(m_emu->IsLoaded());
    EXPECT_EQ(m_emu->Image(), kImage);
    EXPECT_EQ(m_emu->Parameters(), std::string("arg_suffix=") + kKallsymsSymbol);
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    EXPECT_EQ(CallKinds(), (std::vector<CallKind>{CallKind::INIT_MODULE, CallKind::OPEN}));
    EXPECT_EQ(CSingleton<CCurrentVersionCache>::GetInstance()->GetDoExecveSymbol(),
              kKallsymsSymbol);
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO,
                              std::string("do_execve symbol is ") + kKallsymsSymbol));
    // The total, not just a count, is compared: a load that works at the first try sleeps 50 ms
    // and has no retry pause.
    EXPECT_EQ(m_sleeps.TotalMilliseconds(), kSettlePause);
}

// Shows where the parameter text comes from. With the cache flag off, kallsyms is scanned; with it
// on, only the cached symbol counts, even if it is empty. A missing symbol gives empty parameters,
// yet the module is still loaded.
TEST_F(SecGuardProbeTest, ParameterTextFollowsTheSymbolSource)
{
    struct SymbolCase {
        const char* label;
        const char* kallsymsSymbol;  // nullptr: no kallsyms file
        std::string cachedSymbol;
        bool useCache;
        std::string parameters;
    };
    // The symbol has 22 + 2000 characters and "arg_suffix=" adds 11, 2033 in all. Cut to 1023, the
    // expected text keeps the prefix, the 22 leading characters and 990 of the sevens.
    const std::string longSymbol = "do_execve_common.isra." + std::string(2000, '7');
    const SymbolCase cases[] = {
        {"scan finds a symbol", kKallsymsSymbol, "", false,
         std::string("arg_suffix=") + kKallsymsSymbol},
        {"scan finds only a cold part", "do_execveat_common.isra.0.cold", "", false, ""},
        {"kallsyms unreadable", nullptr, "", false, ""},
        {"cache holds a symbol", nullptr, "do_execve_common.isra.3", true,
         "arg_suffix=do_execve_common.isra.3"},
        {"cache empty, kallsyms not scanned", kKallsymsSymbol, "", true, ""},
        {"text cut to the buffer", nullptr, longSymbol, true,
         ("arg_suffix=" + longSymbol).substr(0, kParameterBufferSize - 1)},
    };
    for (const SymbolCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        // A new driver for each row starts unloaded. With the previous row's driver the module
        // would already be listed, and the install would open the device without passing any
        // parameters.
        sgtest::ScopedEmulatedDriver emu;
        if (entry.kallsymsSymbol != nullptr) {
            emu.Root().WriteFile("/proc/kallsyms",
                                 std::string("ffffffff81400000 T ") + entry.kallsymsSymbol + "\n");
        }
        // Set on every row, also to the empty string, because an install that scans kallsyms
        // leaves its symbol in the cache and the next row would inherit it.
        CSingleton<CCurrentVersionCache>::GetInstance()->CacheDoExecveSymbol(entry.cachedSymbol);

        EXPECT_TRUE(Install(entry.useCache));
        EXPECT_EQ(emu->Parameters(), entry.parameters);
    }
}

// A listed module must not be loaded again, but the install still has to end with an open device,
// and the settle pause is kept.
TEST_F(SecGuardProbeTest, AlreadyListedModuleIsOnlyOpened)
{
    m_emu.ListDriver();

    ASSERT_TRUE(Install());

    EXPECT_TRUE(m_emu->Calls(CallKind::INIT_MODULE).empty());
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    EXPECT_EQ(m_sleeps.TotalMilliseconds(), kSettlePause);
}

TEST_F(SecGuardProbeTest, LoadIsTriedThreeTimesOneSecondApart)
{
    struct RetryCase {
        int failures;
        bool installed;
    };
    // Two failures are followed by a third try that works; three use up the tries. Both rows
    // therefore make three init_module calls and differ only in how the last one ends.
    const RetryCase cases[] = {{2, true}, {3, false}};
    for (const RetryCase& entry : cases) {
        SCOPED_TRACE(entry.failures);
        sgtest::ScopedEmulatedDriver emu;
        // The recorder and the log capture belong to the fixture and live across the rows, unlike
        // the emulated driver, so they are emptied by hand.
        m_sleeps.Clear();
        m_log.Clear();
        emu->FailCall(CallKind::INIT_MODULE, EBUSY, entry.failures);

        EXPECT_EQ(Install(), entry.installed);

        // For the first row 2 + 1 = 3 calls, for the second the 3 failed ones.
        const std::size_t attempts =
            static_cast<std::size_t>(entry.installed ? entry.failures + 1 : entry.failures);
        EXPECT_EQ(emu->Calls(CallKind::INIT_MODULE).size(), attempts);
        // The pause follows each failure, not each gap between tries: three failures give three
        // pauses, although no fourth try comes after the last.
        EXPECT_EQ(m_sleeps.CountOf(SleepCall::MILLISECONDS, kRetryPause),
                  static_cast<std::size_t>(entry.failures));
        EXPECT_EQ(m_sleeps.CountOf(SleepCall::MILLISECONDS, kSettlePause),
                  entry.installed ? 1u : 0u);
        if (!entry.installed) {
            EXPECT_EQ(m_errorCode, static_cast<uint32_t>(EBUSY));
            // 16 is EBUSY on Linux, the errno the emulated init_module was told to fail with.
            EXPECT_EQ(m_errorText, "init module fail, error is 16");
            EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "InitModule Fail 16"));
            EXPECT_TRUE(emu->Calls(CallKind::OPEN).empty());
        }
    }
}

// The image is refused by init_module itself, not by a check before it, so the calls are recorded.
// A refusal that cannot change on a second look still gets the usual three tries.
TEST_F(SecGuardProbeTest, ImageWithoutAModuleHeaderIsNeverLoaded)
{
    m_errorCode = 0;

    EXPECT_FALSE(m_probe->InstallSecGuardDriver(kDriverName, WriteImage("not a module"),
                                                m_errorText, m_errorCode, false));

    EXPECT_EQ(m_errorCode, static_cast<uint32_t>(ENOEXEC));
    EXPECT_EQ(m_errorText, "init module fail, error is 8");
    EXPECT_EQ(m_emu->Calls(CallKind::INIT_MODULE).size(), 3u);
    EXPECT_FALSE(m_emu->IsLoaded());
    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
}

// The device layer keeps one descriptor: an install after an earlier open (its own, or a
// command's lazy one) reuses it, so the unload that follows is not held up by a forgotten one.
TEST_F(SecGuardProbeTest, InstallAfterAnOpenDeviceKeepsOneDescriptorAndUnloads)
{
    struct OpenCase {
        const char* label;
        bool fetchFirst;  // else: install first
    };
    const OpenCase cases[] = {{"install twice", false}, {"event fetch, then install", true}};
    for (const OpenCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        sgtest::ScopedEmulatedDriver emu;
        // Two ways to get a first descriptor: a listed driver opened by the first command sent to
        // it, or a complete install. The result of the fetch is ignored, since the queue is empty
        // and only the open matters.
        if (entry.fetchFirst) {
            emu.ListDriver();
            kernel_event_ex event{};
            uint32_t code = 0;
            m_probe->GetEvent(&event, code);
        } else {
            ASSERT_TRUE(Install());
        }
        ASSERT_EQ(emu->OpenDescriptors(), 1u);

        // The install under test. Had it opened the device again, two descriptors would show
        // below, and the unload, which closes one, would find the module busy.
        ASSERT_TRUE(Install());

        EXPECT_EQ(emu->OpenDescriptors(), 1u);
        EXPECT_TRUE(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText)) << m_errorText;
        EXPECT_FALSE(emu->IsLoaded());
        EXPECT_EQ(emu->OpenDescriptors(), 0u);
    }
}

// The file is read before the first kernel call, so a failure here leaves the driver untouched. No
// errno is passed on: the code is 0 and the caller can tell the reason only from the text.
TEST_F(SecGuardProbeTest, UnreadableImageFailsWithoutLoading)
{
    const std::string missing = m_files / "missing.ko";

    EXPECT_FALSE(
        m_probe->InstallSecGuardDriver(kDriverName, missing, m_errorText, m_errorCode, false));

    EXPECT_EQ(m_errorText, "read ko file fail");
    EXPECT_EQ(m_errorCode, 0u);
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_SEVERE, "ReadFullFile Fail " + missing));
    EXPECT_TRUE(m_emu->Calls().empty());
}

TEST_F(SecGuardProbeTest, EmptyNameOrPathFailsSilently)
{
    const std::string image = WriteImage();
    const std::pair<std::string, std::string> cases[] = {{"", image}, {kDriverName, ""}};
    for (const auto& [name, path] : cases) {
        // A value other than zero shows that even this early refusal resets the code. The text
        // stays empty, so false is the only sign of the failure.
        m_errorCode = 7;
        EXPECT_FALSE(m_probe->InstallSecGuardDriver(name, path, m_errorText, m_errorCode, false));
        EXPECT_EQ(m_errorCode, 0u);
    }
    EXPECT_TRUE(m_errorText.empty());
    EXPECT_TRUE(m_emu->Calls().empty());
}

// A failed install does not mean an unloaded module: when only the open fails, the module stays in
// the kernel. A caller that wants it gone has to unload it.
TEST_F(SecGuardProbeTest, DeviceThatWillNotOpenAfterLoadingFailsWithItsErrno)
{
    m_emu->FailCall(CallKind::OPEN, EACCES);

    EXPECT_FALSE(Install());

    EXPECT_TRUE(m_emu->IsLoaded());
    EXPECT_EQ(m_errorCode, static_cast<uint32_t>(EACCES));
    // 13 is EACCES on Linux. The text names the step that failed, here the open and not the load.
    EXPECT_EQ(m_errorText, "open device fail, error is 13");
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "open DEVICE Fail 13"));
}

// The order is forced by the driver: detaching the hooks is a device command and needs the open
// descriptor, while that descriptor keeps the module in use and so must be closed before
// delete_module.
TEST_F(SecGuardProbeTest, UninstallDetachesHooksClosesThenDeletes)
{
    ASSERT_TRUE(Install());
    // Drops the calls and sleeps of the install, so that the lists below hold those of the unload
    // alone.
    m_emu->ClearCalls();
    m_sleeps.Clear();

    EXPECT_TRUE(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText));

    const std::vector<DriverCall> calls = m_emu->Calls();
    // Asserted, not just expected, because the checks after it index the first and third call.
    ASSERT_EQ(CallKinds(),
              (std::vector<CallKind>{CallKind::IOCTL, CallKind::CLOSE, CallKind::DELETE_MODULE}));
    EXPECT_EQ(calls[0].command, quorvane::CMD_UNINSTALL_HOOK);
    EXPECT_EQ(calls[2].text, kDriverName);
    EXPECT_EQ(calls[2].argument, 0x880u);
    EXPECT_FALSE(m_emu->IsLoaded());
    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
    EXPECT_EQ(m_sleeps.TotalMilliseconds(), kSettlePause);
}

TEST_F(SecGuardProbeTest, UninstallOfUnlistedModuleSucceedsWithoutTouchingTheDevice)
{
    // The list exists but names another module, which sets this case apart from a missing list.
    // The wanted state is already reached, so the unload reports success.
    m_emu.Root().WriteFile("/proc/modules", "ext4 1 0 - Live 0x0\n");

    EXPECT_TRUE(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText));

    EXPECT_TRUE(m_emu->Calls().empty());
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "UnInstallDriverExists Quorvane"));
}

// A failed detach ends the unload at once. The device is neither closed nor the module deleted, so
// the driver is left as it was and a later unload can begin again from the first step.
TEST_F(SecGuardProbeTest, FailedHookDetachLeavesTheModuleLoadedAndOpen)
{
    ASSERT_TRUE(Install());
    m_emu->FailCommand(quorvane::CMD_UNINSTALL_HOOK, EPERM);

    EXPECT_FALSE(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText));

    EXPECT_EQ(m_errorText, "Driver uninstall hook failed errno:1");
    EXPECT_TRUE(m_emu->IsLoaded());
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    EXPECT_TRUE(m_emu->Calls(CallKind::CLOSE).empty());
    EXPECT_TRUE(m_emu->Calls(CallKind::DELETE_MODULE).empty());
}

TEST_F(SecGuardProbeTest, ModuleInUseElsewhereIsDeletedThreeTimesThenReported)
{
    ASSERT_TRUE(Install());
    // Another holder of the device keeps the module busy.
    const std::string devicePath = m_emu.Root() / "/dev/Quorvane";
    // Opened through the call table and not through the back-end, so the device layer does not
    // know this descriptor and cannot close it.
    const int otherFd = GetKernelCalls().pfnOpen(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(otherFd, 0);
    m_sleeps.Clear();

    EXPECT_FALSE(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText));

    // 11 is EAGAIN on Linux, which the emulated delete_module returns while a descriptor is open.
    EXPECT_EQ(m_errorText, "Driver delete failed errno:11");
    EXPECT_EQ(m_emu->Calls(CallKind::DELETE_MODULE).size(), 3u);
    EXPECT_EQ(m_sleeps.CountOf(SleepCall::MILLISECONDS, kRetryPause), 3u);
    EXPECT_TRUE(m_emu->IsLoaded());
    // The one left is the other holder's. The back-end closed its own before the first delete and
    // does not open it again after the last.
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    GetKernelCalls().pfnClose(otherFd);
}

// The name has to equal the whole first field of a line, case included. Looking for it as a
// substring would take QuorvaneOld for the driver, or a line that merely names it further on.
TEST_F(SecGuardProbeTest, RunningMeansTheFirstFieldMatchesExactly)
{
    struct ModulesCase {
        const char* label;
        const char* modules;
        const char* name;
        bool running;
    };
    const ModulesCase cases[] = {
        {"listed among others", "ext4 1 0 - Live 0x0\nQuorvane 16384 0 - Live 0x0\n", kDriverName,
         true},
        {"listed without a trailing line feed", "Quorvane 16384 0 - Live 0x0", kDriverName, true},
        {"name is a prefix of a listed module", "QuorvaneOld 16384 0 - Live 0x0\n", kDriverName,
         false},
        {"listed module is a prefix of the name", "Quorvan 16384 0 - Live 0x0\n", kDriverName,
         false},
        {"case differs", "quorvane 16384 0 - Live 0x0\n", kDriverName, false},
        {"name only in a later field", "ext4 1 0 Quorvane Live 0x0\n", kDriverName, false},
        {"empty name", "Quorvane 16384 0 - Live 0x0\n", "", false},
    };
    for (const ModulesCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        m_emu.Root().WriteFile("/proc/modules", entry.modules);
        EXPECT_EQ(m_probe->IsDriverRunning(entry.name), entry.running);
    }
}

// Both cases answer false, but with different log lines, so the log tells an absent list from one
// without content.
TEST_F(SecGuardProbeTest, MissingOrEmptyModulesListMeansNotRunning)
{
    EXPECT_FALSE(m_probe->IsDriverRunning(kDriverName));
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "/proc/modules not exists"));

    m_log.Clear();
    m_emu.Root().WriteFile("/proc/modules", "");
    EXPECT_FALSE(m_probe->IsDriverRunning(kDriverName));
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "/proc/modules ReadFileLineToList Fail"));
}

TEST_F(SecGuardProbeTest, GetEventTellsAnEmptyQueueFromADriverError)
{
    m_emu.ListDriver();
    kernel_event_ex pushed{};
    pushed.size = KERNEL_EVENT_SIZE;
    pushed.type = EVENT_KILL;
    pushed.target.process.signal = 9;
    ASSERT_TRUE(m_emu->PushEvent(&pushed, sizeof pushed));
    kernel_event_ex event{};
    // Preset to 99 so that the zero after a fetch is known to be written by GetEvent.
    uint32_t code = 99;

    EXPECT_TRUE(m_probe->GetEvent(&event, code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(std::memcmp(&event, &pushed, sizeof event), 0);

    code = 99;
    // False with code 0 means there is nothing to fetch; false with an errno means the driver
    // failed. Callers have to look at both values to tell an idle driver from a broken one.
    EXPECT_FALSE(m_probe->GetEvent(&event, code));
    EXPECT_EQ(code, 0u);

    m_emu->FailCommand(quorvane::CMD_EVENT_GET, EIO);
    EXPECT_FALSE(m_probe->GetEvent(&event, code));
    EXPECT_EQ(code, static_cast<uint32_t>(EIO));
}

// Nothing is installed first: the driver is only listed, and the first command opens the device.
TEST_F(SecGuardProbeTest, RequestsReachTheDriver)
{
    m_emu.ListDriver();

    EXPECT_TRUE(m_probe->SetWorkMode(static_cast<workmode>(3)));
    EXPECT_TRUE(m_probe->SafePathAdd("/opt/ostrum"));
    EXPECT_TRUE(m_probe->SafePathAdd("/etc/systemd/system/ostrum.service"));
    EXPECT_TRUE(m_probe->SafePathRemove("/opt/ostrum"));
    EXPECT_TRUE(m_probe->SetStatus(true));
    EXPECT_TRUE(m_probe->TestDriver());

    EXPECT_EQ(m_emu->WorkMode(), 3);
    // Two paths were added and the first removed again, so exactly the second is left.
    EXPECT_EQ(m_emu->SafePaths(), (std::vector<std::string>{"/etc/systemd/system/ostrum.service"}));
    EXPECT_EQ(m_emu->Status(), 1);
    const std::vector<DriverCall> commands = m_emu->Calls(CallKind::IOCTL);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().command, quorvane::CMD_TEST);
    // The test command carries the id of the calling thread as its argument.
    EXPECT_EQ(commands.back().argument, zyn::CThreadUtil::GetCurrentThreadId());

    EXPECT_TRUE(m_probe->SafePathFreeAll());
    EXPECT_TRUE(m_probe->SetStatus(false));
    EXPECT_TRUE(m_emu->SafePaths().empty());
    EXPECT_EQ(m_emu->Status(), 0);
}

TEST_F(SecGuardProbeTest, FailedRequestsReportFalseAndLogTheirResult)
{
    // No device: nothing of the kernel module to switch, which is news, not a fault.
    EXPECT_FALSE(m_probe->SetStatus(true));
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_INFO, "secguard set state err:-1"));
    EXPECT_FALSE(m_log.Contains("secguard set state err:-1", SG_LOG_SEVERE));
    EXPECT_FALSE(m_probe->TestDriver());
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_ERROR, "kguard test fail, return code is -1"));
    EXPECT_FALSE(m_probe->SetWorkMode(static_cast<workmode>(1)));
    EXPECT_FALSE(m_probe->SafePathAdd("/opt/ostrum"));

    m_emu.ListDriver();
    m_emu->FailCall(CallKind::IOCTL, EINVAL);
    EXPECT_FALSE(m_probe->SetStatus(false));
    EXPECT_TRUE(m_log.HasLine(kLogSource, SG_LOG_SEVERE, "secguard set state err:-22"));
}

// The descriptor belongs to the device layer and not to the back-end object, so removing the
// object neither closes the device nor unloads the module, and kguard_version still gets its
// answer.
TEST_F(SecGuardProbeTest, BackEndIsOneObjectAndItsRemovalLeavesTheDriverAlone)
{
    EXPECT_EQ(GetDriverSecGuard(), m_probe);
    ASSERT_TRUE(Install());

    RemoveDriverSecGuard();

    EXPECT_EQ(CSingleton<CSecGuardProbe>::GetInstance(), nullptr);
    EXPECT_TRUE(m_emu->IsLoaded());
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    EXPECT_GE(kguard_version(), 0);
    // The old pointer is dead after the removal, so the fixture's is replaced.
    m_probe = GetDriverSecGuard();
    EXPECT_NE(m_probe, nullptr);
}

class SecGuardProbeThreads : public SecGuardProbeTest {};

// While the back-end unloads, another thread's command must not reopen the device (that would
// make every removal attempt fail); once a failed unload is over, commands open it again.
TEST_F(SecGuardProbeThreads, CommandsDuringTheUnloadFailWithoutReopeningTheDevice)
{
    struct UnloadCase {
        const char* label;
        int deleteFailures;
        bool unloaded;
    };
    // Three failures match the number of delete tries, so the second row uses them all up and the
    // module stays.
    const UnloadCase cases[] = {{"unload succeeds", 0, true}, {"unload fails", 3, false}};
    for (const UnloadCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        sgtest::ScopedEmulatedDriver emu;
        ASSERT_TRUE(Install());
        // Takes the table now in force and replaces one entry, so all other calls still reach this
        // row's emulated driver. It is set after the install.
        KernelCalls calls = GetKernelCalls();
        calls.pfnDeleteModule = &DeleteModuleAfterAFetchElsewhere;
        SetKernelCalls(calls);
        s_commandsDuringDelete.clear();
        if (entry.deleteFailures > 0) {
            emu->FailCall(CallKind::DELETE_MODULE, EWOULDBLOCK, entry.deleteFailures);
        }

        EXPECT_EQ(m_probe->UnInstallSecGuardDriver(kDriverName, m_errorText), entry.unloaded)
            << m_errorText;

        // The hook runs once for each delete try: one fetch when the first try works, three when
        // all fail, each answered with -1.
        const std::size_t attempts = entry.unloaded ? 1u : 3u;
        EXPECT_EQ(s_commandsDuringDelete, std::vector<int>(attempts, -1));
        // The single open is that of the install; a fetch that reopened the device would add to
        // it.
        EXPECT_EQ(emu->Calls(CallKind::OPEN).size(), 1u);
        int later = 0;
        std::thread other([&later] { later = kguard_version(); });
        other.join();
        // After a finished unload there is no device left, so the command fails. After a failed
        // one the module is still loaded, and the command opens the device again, which gives the
        // one descriptor expected below.
        EXPECT_EQ(later >= 0, !entry.unloaded) << later;
        EXPECT_EQ(emu->OpenDescriptors(), entry.unloaded ? 0u : 1u);
    }
}

}  // namespace
