/*
 * Tests the device layer that turns kguard_ functions into ioctl calls on one shared descriptor.
 * Most tests run it against the emulated driver and read back the recorded opens, closes and
 * commands. The descriptor is opened by the first command or by kguard_init, reused by later ones,
 * and closed by kguard_exit or at the start of an unload window. Other tests use a real file, a
 * set-user-ID probe program, and racing threads. Since the descriptor belongs to the process, a
 * test has to close it before the next one starts.
 */
#include "kernel/KGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "EmulatedDriverScope.h"
#include "HostTestControl.h"
#include "SelfGuardUtil/ProtectionStatus.h"
#include "common/ChildProcess.h"
#include "common/ExecEnvironment.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"
#include "common/OtherUser.h"
#include "events/KernelEvent.h"

namespace {

using quorvane::ArgumentForm;
using quorvane::CallKind;
using quorvane::DriverCall;

constexpr char kSafePath[] = "/opt/ostrum/agent";
constexpr uint64_t kTestValue = 0x1122334455667788ULL;
constexpr int32_t kWorkMode = 7;

// Has static storage so that the captureless lambda in AllCommands can fill it and the test can
// compare its address and content afterwards.
kernel_event_ex s_fetched;

struct CommandCase {
    const char* function;
    std::function<int()> send;
    unsigned long command;
    ArgumentForm form;
    unsigned long value;  // VALUE: the argument word expected
};

// Every command of the device, in an order the emulated driver accepts one after another.
std::vector<CommandCase> AllCommands()
{
    // The command words follow the Linux ioctl layout: two direction bits, the argument size, the
    // type letter and the number. 0xc0085a6e reads as both directions, size 8, type 0x5a ('Z') and
    // number 0x6e. The event fetch has size 0x10, 16 bytes, for a length and a buffer address of 8
    // bytes each. It comes after the hook removal, which does not drop events already queued.
    return {
        {"kguard_test", [] { return kguard_test(kTestValue); }, 0xc0085a6e, ArgumentForm::VALUE,
         kTestValue},
        {"kguard_version", [] { return kguard_version(); }, 0xc0045a65, ArgumentForm::NONE, 0},
        {"kguard_set_status", [] { return kguard_set_status(1); }, 0xc0045a66, ArgumentForm::VALUE,
         1},
        {"kguard_set_workmode",
         [] { return kguard_set_workmode(static_cast<workmode>(kWorkMode)); }, 0xc0045a67,
         ArgumentForm::VALUE, kWorkMode},
        {"kguard_safe_path_add", [] { return kguard_safe_path_add(kSafePath); }, 0xc0085a71,
         ArgumentForm::PATH, 0},
        {"kguard_safe_path_remove", [] { return kguard_safe_path_remove(kSafePath); }, 0xc0085a72,
         ArgumentForm::PATH, 0},
        {"kguard_safe_path_free_all", [] { return kguard_safe_path_free_all(); }, 0xc0045a73,
         ArgumentForm::NONE, 0},
        {"kguard_uninstall_hook", [] { return kguard_uninstall_hook(); }, 0xc0045a75,
         ArgumentForm::NONE, 0},
        {"kguard_event_get", [] { return kguard_event_get(&s_fetched, sizeof s_fetched); },
         0xc0105a76, ArgumentForm::EVENT_FETCH, 0},
    };
}

kernel_event_ex MakeEvent()
{
    kernel_event_ex event{};
    event.size = KERNEL_EVENT_SIZE;
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = EVENT_UNLINK;
    event.src_pid = 4242;
    SetKernelEventText(event.src_path, "/usr/bin/rm");
    SetKernelEventText(event.target.file.path, "/opt/ostrum/agent/Braxell");
    return event;
}

class KGuardTest : public ::testing::Test {
protected:
    void TearDown() override { zyn::test::ResetAll(); }

    DriverCall LastIoctl()
    {
        const std::vector<DriverCall> calls = m_emu->Calls(CallKind::IOCTL);
        // With no ioctl recorded an empty call is returned, because back() on an empty vector is
        // undefined. The comparison with the expected command then fails in the normal way.
        return calls.empty() ? DriverCall{} : calls.back();
    }

    sgtest::ScopedEmulatedDriver m_emu;
};

TEST_F(KGuardTest, EachCommandSendsItsNumberAndArgumentForm)
{
    m_emu.ListDriver();
    const kernel_event_ex event = MakeEvent();
    // Queued before the loop, since the last command fetches it and would fail with ENOENT on an
    // empty queue.
    ASSERT_TRUE(m_emu->PushEvent(&event, sizeof event));

    for (const CommandCase& entry : AllCommands()) {
        SCOPED_TRACE(entry.function);
        // Success is any result from zero up, because kguard_version returns the version number
        // through the same value.
        EXPECT_GE(entry.send(), 0);
        const DriverCall call = LastIoctl();
        EXPECT_EQ(call.command, entry.command);
        EXPECT_EQ(call.error, 0);
        switch (entry.form) {
            case ArgumentForm::NONE:
                EXPECT_EQ(call.argument, 0u);
                break;
            case ArgumentForm::VALUE:
                EXPECT_EQ(call.argument, entry.value);
                break;
            case ArgumentForm::PATH:
                // The caller's own pointer is handed on without a copy, so the path has to stay
                // valid for the length of the call.
                EXPECT_EQ(call.argument, reinterpret_cast<unsigned long>(kSafePath));
                EXPECT_EQ(call.text, kSafePath);
                break;
            case ArgumentForm::EVENT_FETCH:
                EXPECT_EQ(call.fetch.length, KERNEL_EVENT_SIZE);
                EXPECT_EQ(call.fetch.buffer, reinterpret_cast<uint64_t>(&s_fetched));
                // The argument points to a small length-and-buffer structure, and only the buffer
                // field inside it points to the record.
                EXPECT_NE(call.argument, reinterpret_cast<unsigned long>(&s_fetched));
                break;
        }
    }
    EXPECT_EQ(std::memcmp(&s_fetched, &event, sizeof event), 0);
}

TEST_F(KGuardTest, EmptyEventQueueGivesNegatedEnoent)
{
    m_emu.ListDriver();
    kernel_event_ex event{};

    // An empty queue is a normal result, and -2 is -ENOENT on Linux. It differs from the -1 of a
    // device that could not be opened, so a polling caller can tell them apart.
    EXPECT_EQ(kguard_event_get(&event, sizeof event), -2);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KGuardTest, EventFetchCarriesTheCallersLengthUnchanged)
{
    m_emu.ListDriver();
    const kernel_event_ex event = MakeEvent();
    ASSERT_TRUE(m_emu->PushEvent(&event, sizeof event));
    constexpr uint64_t kShortLength = 64;
    kernel_event_ex fetched{};

    // 64 bytes are too few for a record. The length is neither checked nor corrected on the way,
    // so it is the driver that refuses, and the event stays in the queue for a later fetch.
    EXPECT_EQ(kguard_event_get(&fetched, kShortLength), -EINVAL);

    EXPECT_EQ(LastIoctl().fetch.length, kShortLength);
    EXPECT_EQ(m_emu->PendingEvents(), 1u);
}

TEST_F(KGuardTest, FailedCommandReturnsNegatedErrnoAndLeavesErrnoSet)
{
    m_emu.ListDriver();
    m_emu->FailCommand(quorvane::CMD_SET_STATUS, EPERM);

    // EPERM is 1, so this result equals the -1 returned when the device cannot be opened. The
    // errno value tells them apart: EPERM here, ENOENT for a missing device.
    EXPECT_EQ(kguard_set_status(1), -EPERM);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(KGuardTest, WithoutDriverEveryCommandFailsUntilTheDriverIsLoaded)
{
    for (const CommandCase& entry : AllCommands()) {
        SCOPED_TRACE(entry.function);
        EXPECT_EQ(entry.send(), -1);
    }
    EXPECT_TRUE(m_emu->Calls(CallKind::IOCTL).empty());
    // One open per command: a failed open is not remembered, and each of the nine commands tries
    // again. This is what lets kguard_version succeed below as soon as the driver is listed, with
    // no kguard_init in between.
    EXPECT_EQ(m_emu->Calls(CallKind::OPEN).size(), AllCommands().size());
    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
    EXPECT_EQ(kguard_exit(), -1);

    m_emu.ListDriver();
    m_emu->SetVersion(3);

    EXPECT_EQ(kguard_version(), 3);
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
}

TEST_F(KGuardTest, InitReusesTheOpenDescriptor)
{
    m_emu.ListDriver();
    // The version command opens the device by itself. The two kguard_init calls that follow must
    // find that descriptor and add no second open.
    ASSERT_GE(kguard_version(), 0);

    EXPECT_EQ(kguard_init(), 0);
    EXPECT_EQ(kguard_init(), 0);

    EXPECT_EQ(m_emu->Calls(CallKind::OPEN).size(), 1u);
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
    EXPECT_EQ(kguard_exit(), 0);
    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
}

// The driver stays listed throughout, so an open would succeed at any time. The refusals can
// therefore only come from the window, and the count of opens staying at 1 shows that no command
// even tries. Without this, a command from another thread could reopen the device during an
// unload, and an open device makes the removal fail.
TEST_F(KGuardTest, UnloadWindowKeepsTheDeviceClosedToEveryCommandUntilItEnds)
{
    m_emu.ListDriver();
    ASSERT_EQ(kguard_init(), 0);

    EXPECT_EQ(BeginDeviceUnload(), 0);

    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
    for (const CommandCase& entry : AllCommands()) {
        SCOPED_TRACE(entry.function);
        EXPECT_EQ(entry.send(), -1);
        // The same errno as for a missing device, so callers see an unload as if the driver were
        // already gone.
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(kguard_init(), -1);
    EXPECT_EQ(kguard_exit(), -1);
    EXPECT_EQ(m_emu->Calls(CallKind::OPEN).size(), 1u);

    EndDeviceUnload();

    EXPECT_GE(kguard_version(), 0);
    EXPECT_EQ(m_emu->OpenDescriptors(), 1u);
}

TEST_F(KGuardTest, ExitWithoutDescriptorReturnsMinusOneAndClosesNothing)
{
    EXPECT_EQ(kguard_exit(), -1);
    EXPECT_TRUE(m_emu->Calls(CallKind::CLOSE).empty());
}

TEST_F(KGuardTest, InitOpensTheDeviceReadWriteAndCloseOnExec)
{
    m_emu.ListDriver();

    ASSERT_EQ(kguard_init(), 0);

    const std::vector<DriverCall> opens = m_emu->Calls(CallKind::OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, m_emu.Root() / "/dev/Quorvane");
    EXPECT_EQ(opens[0].argument, static_cast<unsigned long>(O_RDWR | O_CLOEXEC));
    const int fd = static_cast<int>(opens[0].result);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(kguard_exit(), 0);
    const std::vector<DriverCall> closes = m_emu->Calls(CallKind::CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].argument, static_cast<unsigned long>(fd));
    EXPECT_EQ(m_emu->OpenDescriptors(), 0u);
}

TEST_F(KGuardTest, FailedOpenLeavesErrnoFromOpen)
{
    EXPECT_EQ(kguard_init(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kguard_exit(), -1);
}

// The path through /proc/1/root needs both conditions: the variable is exactly "1" and process 1
// is named "systemd". Near misses such as "01", "true" or "1" with a trailing blank fall back to
// the plain path, and so does a process 1 whose name is empty or unknown.
TEST_F(KGuardTest, ContainerPathOnlyForExactlyOneWithSystemdInit)
{
    struct PathCase {
        const char* label;
        const char* container;  // nullptr: unset
        const char* initName;   // nullptr: process 1 unknown
        const char* devicePath;
    };
    const PathCase cases[] = {
        {"1 with a systemd init", "1", "systemd", "/proc/1/root/dev/Quorvane"},
        {"1 with another init", "1", "bash", "/dev/Quorvane"},
        {"1 with process 1 unknown", "1", nullptr, "/dev/Quorvane"},
        {"1 with an empty init text", "1", "", "/dev/Quorvane"},
        {"true", "true", "systemd", "/dev/Quorvane"},
        {"01", "01", "systemd", "/dev/Quorvane"},
        {"1 and a blank", "1 ", "systemd", "/dev/Quorvane"},
        {"empty", "", "systemd", "/dev/Quorvane"},
        {"unset", nullptr, "systemd", "/dev/Quorvane"},
    };
    m_emu.ListDriver();
    for (const PathCase& entry : cases) {
        SCOPED_TRACE(entry.label);
        sgtest::ScopedEnv container("OSTRUM_CONTAINER", entry.container);
        sgtest::ScopedFakeProcessUtil processes;
        // For a null name nothing is added, so the lookup of process 1 finds no process at all,
        // which is a different case from an empty name.
        if (entry.initName != nullptr) {
            sgtest::FakeProcessUtil::Process init;
            init.name = entry.initName;
            processes->Add(1, init);
        }
        m_emu->ClearCalls();

        EXPECT_EQ(get_dev_path_env(), m_emu.Root() / entry.devicePath);
        EXPECT_EQ(kguard_init(), 0);
        const std::vector<DriverCall> opens = m_emu->Calls(CallKind::OPEN);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].text, m_emu.Root() / entry.devicePath);
        // Closes the descriptor in each row. If it stayed open, the next kguard_init would reuse
        // it, and no open with the new path would be recorded.
        kguard_exit();
    }
}

// Runs the probe as `uid` with the environment changed so and returns what it printed.
std::string RunDevicePathProbe(const std::string& probe, uid_t uid, sgtest::EnvChanges changes)
{
    // The leak checker cannot stop the threads of a set-user-ID process.
    changes["ASAN_OPTIONS"] = "detect_leaks=0";
    // The two string vectors own the text that envp and argv point to, so they have to live until
    // execve. They are built before the fork, which leaves little for the child to do.
    std::vector<std::string> environment = sgtest::ChangedEnvironment(changes);
    std::vector<char*> envp = sgtest::Pointers(environment);
    std::vector<std::string> arguments = {probe};
    std::vector<char*> argv = sgtest::Pointers(arguments);
    int output[2];
    // Both ends close at exec, so the probe does not inherit them. The copy made by dup2 does not
    // carry the close-on-exec flag and stays open as the probe's standard output.
    if (pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::string();
    }
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(output[1], STDOUT_FILENO) < 0 || (uid != 0 && !sgtest::BecomeUser(uid))) {
            // Ends the child at once. A normal exit would run the test program's exit handlers and
            // flush its copied output buffers a second time.
            _exit(1);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(1);
    }
    // While the parent holds a write end of its own, read never reports the end of the output and
    // the loop below would not finish.
    close(output[1]);
    std::string printed;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(output[0], buffer, sizeof(buffer))) > 0) {
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    // Waiting comes after the reading, since a child blocked on a full pipe would never end.
    EXPECT_EQ(sgtest::WaitForChildEnd(child), 0) << "probe run as " << uid;
    return printed;
}

// A set-user-ID start takes neither the system root nor the container switch from the
// environment its starter chose; a plain start takes both.
TEST(KGuardEnvironmentTest, RaisedPrivilegesIgnoreTheVariables)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << "needs root to start a set-user-ID program as another user (this test "
                        "runs unprivileged)";
    }
    const sgtest::TempDir dir;
    const std::string probe = dir / "device_path_probe";
    std::filesystem::copy_file(std::string(SG_TEST_BIN_DIR) + "/device_path_probe", probe);
    ASSERT_EQ(chown(probe.c_str(), 0, 0), 0);
    // The mode is set after the owner because chown can clear the set-user-ID bit.
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
    sgtest::OpenPathToOthers(probe);
    const std::string root = "/srv/host";
    // The plain column is what an ordinary start prints. With both variables set the two parts are
    // joined: "/srv/host" in front of "/proc/1/root/dev/Quorvane". The rows that test one variable
    // set the other to an empty string, so a value in the test's own environment does not mix in.
    const struct {
        const char* name;
        sgtest::EnvChanges environment;
        const char* plain;
    } cases[] = {
        {"system root",
         {{"OSTRUM_HOST_ROOT", root}, {"OSTRUM_CONTAINER", ""}},
         "/srv/host/dev/Quorvane\n"},
        {"container",
         {{"OSTRUM_HOST_ROOT", ""}, {"OSTRUM_CONTAINER", "1"}},
         "/proc/1/root/dev/Quorvane\n"},
        {"both",
         {{"OSTRUM_HOST_ROOT", root}, {"OSTRUM_CONTAINER", "1"}},
         "/srv/host/proc/1/root/dev/Quorvane\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The probe belongs to root, so starting it as root raises nothing and the variables
        // count. Started by another user, the same file runs with root's rights, and the variables
        // must then have no effect.
        EXPECT_EQ(RunDevicePathProbe(probe, 0, entry.environment), entry.plain);
        EXPECT_EQ(RunDevicePathProbe(probe, sgtest::UnusedUid(), entry.environment),
                  "/dev/Quorvane\n");
    }
}

// Through the real calls: the descriptor is a real close-on-exec one, and a file that is not
// the driver's device answers every command with the kernel's ENOTTY, negated.
TEST(KGuardRealCallsTest, NonDeviceFileOpensCloseOnExecAndRefusesCommands)
{
    sgtest::HostRoot root;
    root.WriteFile("/dev/Quorvane", "");

    ASSERT_EQ(kguard_init(), 0);
    int deviceFd = -1;
    // The descriptor number is private to the device layer, so it is found from outside, by
    // looking for the link in /proc/self/fd that leads to the file.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The form with an error code does not throw if an entry cannot be read; such an entry
        // just fails the comparison.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == root / "/dev/Quorvane") {
            deviceFd = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(deviceFd, 0);
    EXPECT_NE(fcntl(deviceFd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(kguard_version(), -ENOTTY);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(kguard_exit(), 0);
    // Asks the kernel itself about the old number: -1 means the descriptor is really closed and
    // not merely forgotten.
    EXPECT_EQ(fcntl(deviceFd, F_GETFD), -1);
}

constexpr int kRacingThreads = 8;
constexpr int kRacingRounds = 200;
// Only a thread that never got to run keeps the others waiting this long.
constexpr auto kStartGateTimeout = std::chrono::seconds(5);

// Runs body(index) on `count` threads released together, once all of them are up; joins them.
void RunTogether(int count, const std::function<void(int)>& body)
{
    // Counts the threads that are not up yet. Each one takes itself off and then spins until the
    // count is zero, so that the bodies start as close together as possible.
    std::atomic<int> starting{count};
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) {
        // The index is captured by value because the loop goes on changing it. The counter and the
        // body are captured by reference, which holds because all threads are joined before this
        // function returns.
        threads.emplace_back([&starting, &body, index] {
            starting.fetch_sub(1);
            const auto deadline = std::chrono::steady_clock::now() + kStartGateTimeout;
            while (starting.load() > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            body(index);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The first commands of the guard thread, the message thread and the IPC thread.
int FirstCommand(int index)
{
    const std::function<int()> commands[] = {
        [] {
            kernel_event_ex event{};
            return kguard_event_get(&event, sizeof event);
        },
        [] { return kguard_set_status(PROTECTION_STATUS_ON); },
        [] { return kguard_version(); },
    };
    // With eight threads the remainder shares out the commands as three event fetches (0, 3, 6),
    // three status calls (1, 4, 7) and two version calls (2, 5).
    return commands[static_cast<std::size_t>(index) % std::size(commands)]();
}

// Each round starts without a descriptor, so all eight threads find the device closed and want to
// open it. If two of them opened it, the count would be 2 and one descriptor would be lost.
TEST(KGuardThreads, FirstCommandsRacingOpenOneDescriptor)
{
    sgtest::ScopedEmulatedDriver emu;
    emu.ListDriver();
    for (int round = 0; round < kRacingRounds; ++round) {
        std::vector<int> results(kRacingThreads);

        RunTogether(kRacingThreads, [&results](int index) {
            // Each thread writes only its own slot, and the vector does not grow meanwhile, so the
            // results need no lock.
            results[static_cast<std::size_t>(index)] = FirstCommand(index);
        });

        ASSERT_EQ(emu->OpenDescriptors(), 1u) << "round " << round;
        for (int result : results) {
            // Only -1, the failed open, counts as an error here. The event fetches find an empty
            // queue and return -2, which still shows that the command reached the driver.
            EXPECT_NE(result, -1) << "round " << round;
        }
        // Closes the descriptor so that the next round races for the first open again.
        ASSERT_EQ(kguard_exit(), 0);
    }
}

}  // namespace
