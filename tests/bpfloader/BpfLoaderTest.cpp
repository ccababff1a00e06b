/*
 * Runs the real loader through its life: start, reporting of signals to a protected process, stop,
 * restart and failed start. Most cases install the program, start a tree, protect its directory
 * and then send signals from the process outside the agent's tree. Silence is tested without
 * waiting: a signal that must not be reported is followed by one that must, and the next record
 * has to be the second. Other cases compare the loader's status with the kernel's list of programs
 * and with the captured log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "BpfLoaderFixture.h"
#include "SelfGuardUtil/SelfGuardLog.h"

namespace {

using namespace sgtest;

constexpr char kMgrLogSource[] = "SecGuardEbpfMgr";
constexpr char kProgramLogSource[] = "EbpfProgram";
// Outside().Kill sends through a program of this name, so the record's source differs from its
// parent, which carries the helper's name.
constexpr char kKillComm[] = "kill";
constexpr char kDetectionOnly[] = "detection only";
constexpr std::chrono::milliseconds kUnloadWait(5000);
constexpr std::chrono::milliseconds kUnloadStep(10);

// The kill program reaches the protected child while the manager's program thread delivers.
class BpfLoaderThreads : public BpfLoaderFixture {};

// The flag picks which side of Protect() the tree starts on, and so which of the two ways of
// finding a protected process is exercised.
struct TreeStartCase {
    const char* name;
    bool startedBeforeSafeProcess;
};

class BpfLoaderTreeThreads : public BpfLoaderThreads,
                             public testing::WithParamInterface<TreeStartCase> {};

// A tree already running is found in the process table; one started later, at its exec.
TEST_P(BpfLoaderTreeThreads, KillFromAnotherProcessBecomesAKillRecord)
{
    Install();
    std::unique_ptr<ProtectedTree> tree;
    // Exactly one of the two branches around Protect() creates the tree.
    if (GetParam().startedBeforeSafeProcess) {
        tree = std::make_unique<ProtectedTree>(Sandbox().TreeExecutable());
    }
    Protect();
    if (!tree) {
        tree = std::make_unique<ProtectedTree>(Sandbox().TreeExecutable());
    }
    ASSERT_TRUE(tree->Started());

    const pid_t sender = Outside().Kill(tree->Child(), "USR1");
    ASSERT_GT(sender, 0);
    kernel_event_ex event;
    ASSERT_TRUE(WaitForEvent(Mgr(), event));
    EXPECT_EQ(event.size, KERNEL_EVENT_SIZE);
    EXPECT_EQ(event.type, EVENT_KILL);
    EXPECT_EQ(event.src_pid, sender);
    EXPECT_EQ(KernelEventText(event.src_comm), kKillComm);
    // Only a lower bound is checked for the sender, using its parent's start time, while the
    // longer-lived parent and target are compared exactly below. The casts keep the low 32 bits,
    // the width compared with the record: 4294967300 ticks would appear as 4.
    EXPECT_GE(event.src_aux_id, static_cast<uint32_t>(ProcessStartTicks(Outside().Pid())))
        << "the sender started after the process that started it";
    EXPECT_EQ(event.parent_pid, Outside().Pid());
    EXPECT_EQ(event.parent_aux_id, static_cast<uint32_t>(ProcessStartTicks(Outside().Pid())));
    EXPECT_EQ(KernelEventText(event.parent_comm), kHelperComm);
    EXPECT_EQ(event.target.process.dst_pid, tree->Child());
    EXPECT_EQ(event.target.process.dst_aux_id,
              static_cast<uint32_t>(ProcessStartTicks(tree->Child())));
    EXPECT_EQ(KernelEventText(event.target.process.dst_comm), kTreeComm);
    EXPECT_EQ(event.target.process.signal, SIGUSR1);
    EXPECT_TRUE(DrainEvents(Mgr()).empty()) << "one kill, one record";
}

// The generator puts the case name into the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, BpfLoaderTreeThreads,
                         testing::Values(TreeStartCase{"StartedAfterTheSafeProcessPath", false},
                                         TreeStartCase{"RunningBeforeTheSafeProcessPath", true}),
                         [](const testing::TestParamInfo<TreeStartCase>& param) {
                             return param.param.name;
                         });

// The USR1 is sent while reporting is off and the USR2 after it is on again. Had the first been
// recorded, it would be ahead in the queue, and ExpectNextRecordFrom would see the wrong sender
// and signal.
TEST_F(BpfLoaderThreads, NothingIsReportedWhileTheStatusIsOff)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    ASSERT_TRUE(Mgr().SetStatus(false));
    ASSERT_GT(Outside().Kill(tree.Child(), "USR1"), 0);
    ASSERT_TRUE(Mgr().SetStatus(true));
    ExpectNextRecordFrom(tree.Child(), "USR2", SIGUSR2);
}

// SignalChildFromInside returns only after the root's reply, so a wrongly reported inner signal
// would come before the USR2 sent from outside.
TEST_F(BpfLoaderThreads, SignalsFromInsideTheTreeAreNotReported)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    ASSERT_TRUE(tree.SignalChildFromInside());
    ExpectNextRecordFrom(tree.Child(), "USR2", SIGUSR2);
}

// SIGCHLD is ignored by default, so the test process can be the unwatched target without being
// ended by it.
TEST_F(BpfLoaderThreads, ProcessesOutsideTheTreeAreNotWatched)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    // The test's own process lies outside every safe process path.
    ASSERT_GT(Outside().Kill(getpid(), "CHLD"), 0);
    ExpectNextRecordFrom(tree.Child(), "USR2", SIGUSR2);
}

TEST_F(BpfLoaderThreads, UninstallEndsTheRunAndUnloadsThePrograms)
{
    Install();
    // Taken while the program runs, because the program ids and the pin path are still needed
    // after the stop.
    const secguard_ebpf_status running = LoaderStatus();
    ASSERT_GT(running.program_count, 0u);
    EXPECT_EQ(CountLoadedPrograms(running), running.program_count);
    const std::string pin = running.records_pin;
    ASSERT_FALSE(pin.empty());
    // The pin must exist during the run, otherwise its absence at the end would show nothing.
    EXPECT_TRUE(Exists(pin));

    std::string errorText;
    ASSERT_TRUE(Mgr().UninstallSecGuard(errorText));
    EXPECT_TRUE(errorText.empty());
    EXPECT_FALSE(Mgr().IsThreadRunning()) << "run returned";
    EXPECT_FALSE(Mgr().IsLoaderRunning());
    EXPECT_TRUE(m_log.HasLine(kMgrLogSource, SG_LOG_INFO, "ebpf end: 0"));
    EXPECT_FALSE(Mgr().SetStatus(true)) << "no program to command";
    // The kernel lets a program go once its last reference has.
    const auto deadline = std::chrono::steady_clock::now() + kUnloadWait;
    while (CountLoadedPrograms(running) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kUnloadStep);
    }
    EXPECT_EQ(CountLoadedPrograms(LoaderStatus()), 0u);
    EXPECT_FALSE(Exists(pin)) << "a stopped loader leaves nothing pinned";
}

// Stopping must leave the manager able to install again within the same process, and the second
// run must deliver records, not merely start.
TEST_F(BpfLoaderThreads, ASecondRunAfterAStopReportsAgain)
{
    Install();
    std::string errorText;
    ASSERT_TRUE(Mgr().UninstallSecGuard(errorText)) << errorText;
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    ExpectNextRecordFrom(tree.Child(), "USR1", SIGUSR1);
}

// Where the kernel gives the signal program the registers of the running call (every kernel
// from 5.15 on), no program of the run meets other system calls; elsewhere two programs note
// each signal call on its way in and out.
TEST_F(BpfLoaderThreads, SystemCallsMeetAProgramOnlyWhereSignalCallsAreNoted)
{
    Install();
    const secguard_ebpf_status status = LoaderStatus();
    const std::vector<std::string> names = LoadedProgramNames(status);
    const auto loaded = [&names](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(loaded("qv_signal"));
    // Both call programs must be present exactly when the status says calls are noted; one without
    // the other fails. On kernels before 5.15 either answer passes as long as names and status
    // agree.
    EXPECT_EQ(loaded("qv_call_enter"), status.notes_calls != 0);
    EXPECT_EQ(loaded("qv_call_exit"), status.notes_calls != 0);
    if (KernelAtLeast(5, 15)) {
        EXPECT_EQ(status.notes_calls, 0u);
    }
    RecordProperty("notes_calls", static_cast<int>(status.notes_calls));
}

TEST_F(BpfLoaderThreads, WhatTheKernelAllowsIsLoggedOnce)
{
    Install();
    const secguard_ebpf_status status = LoaderStatus();
    std::size_t detectionOnlyLines = 0;
    for (const zyn::LogRecord& record : m_log.Records()) {
        // The comparison adds 1 for each matching line and 0 otherwise, so a message logged twice
        // is noticed.
        detectionOnlyLines += record.file == kProgramLogSource &&
                              record.text.find(kDetectionOnly) != std::string::npos;
    }
    // A kernel that lets the program refuse signals must produce no such line, any other exactly
    // one.
    EXPECT_EQ(detectionOnlyLines, status.refusing != 0 ? 0u : 1u);
    RecordProperty("refusing", static_cast<int>(status.refusing));
}

// One way of making the start fail, given by what the object file holds.
struct StartFailureCase {
    const char* name;
    const char* objectContent;  // null: no object file at all
};

class BpfLoaderStartFailureThreads : public BpfLoaderThreads,
                                     public testing::WithParamInterface<StartFailureCase> {};

TEST_P(BpfLoaderStartFailureThreads, FailedStartIsReportedWithItsReason)
{
    // The path lies in the sandbox's temporary directory, so nothing exists there unless the case
    // writes it.
    const std::string objectPath = Sandbox().SafeDir() + "/broken.bpf.o";
    if (GetParam().objectContent != nullptr) {
        WriteFile(objectPath, GetParam().objectContent);
    }
    EXPECT_FALSE(Mgr().InstallSecGuard(objectPath));
    // The expected text stops at the minus sign: the code must be negative, but its value, which
    // may differ between the cases, is left open.
    EXPECT_TRUE(m_log.HasLine(kMgrLogSource, SG_LOG_SEVERE, "start ebpf failure: -"));
    EXPECT_TRUE(m_log.HasLine(kProgramLogSource, SG_LOG_ERROR,
                              "ebpf program not started: " + objectPath + ": "));
    EXPECT_FALSE(Mgr().IsLoaderRunning());
}

INSTANTIATE_TEST_SUITE_P(Objects, BpfLoaderStartFailureThreads,
                         testing::Values(StartFailureCase{"Missing", nullptr},
                                         StartFailureCase{"NotAnEbpfObject", "not an ELF file\n"}),
                         [](const testing::TestParamInfo<StartFailureCase>& param) {
                             return param.param.name;
                         });

}  // namespace
