#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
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
constexpr char kReaderLogSource[] = "EbpfEventReader";
constexpr int kSenders = 4;
constexpr long long kSignalsEach = 10000;
constexpr long long kUntilKilled = -1;
// The module's queue bound.
constexpr std::size_t kQueueBound = 200;
constexpr std::chrono::milliseconds kSettleWait(20000);
constexpr std::chrono::milliseconds kSettleStep(10);
constexpr std::chrono::milliseconds kSenderWait(20000);

// Senders forked from the test process, so outside the tree, each sending SIGUSR1 and SIGUSR2
// in turn to the target and telling how many the kernel accepted.
class SignalStorm {
public:
    SignalStorm(pid_t target, long long signalsEach)
    {
        for (int index = 0; index < kSenders; ++index) {
            int result[2];
            if (pipe2(result, O_CLOEXEC) != 0) {
                return;
            }
            const pid_t sender = fork();
            if (sender == 0) {
                Send(target, signalsEach, result[1]);
            }
            close(result[1]);
            m_senders.push_back(sender);
            m_results.push_back(result[0]);
        }
    }

    ~SignalStorm()
    {
        for (const pid_t sender : m_senders) {
            if (sender > 0) {
                kill(sender, SIGKILL);
                int status = 0;
                WaitForExit(sender, kSenderWait, status);
            }
        }
        for (const int fd : m_results) {
            close(fd);
        }
    }

    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    const std::vector<pid_t>& Senders() const { return m_senders; }

    // The signals every sender had accepted; -1 when one of them failed.
    long long Finish()
    {
        long long total = 0;
        for (std::size_t index = 0; index < m_senders.size(); ++index) {
            long long sent = 0;
            int status = 0;
            if (m_senders[index] <= 0 ||
                read(m_results[index], &sent, sizeof(sent)) != sizeof(sent) ||
                !WaitForExit(m_senders[index], kSenderWait, status)) {
                return -1;
            }
            m_senders[index] = -1;
            total += sent;
        }
        return static_cast<int>(m_senders.size()) == kSenders ? total : -1;
    }

private:
    // In the forked child only calls that are safe there.
    [[noreturn]] static void Send(pid_t target, long long count, int resultFd)
    {
        long long sent = 0;
        for (long long index = 0; count == kUntilKilled || index < count; ++index) {
            sent += kill(target, (index & 1) != 0 ? SIGUSR2 : SIGUSR1) == 0 ? 1 : 0;
        }
        const ssize_t written = write(resultFd, &sent, sizeof(sent));
        _exit(written == sizeof(sent) ? 0 : 1);
    }

    std::vector<pid_t> m_senders;
    std::vector<int> m_results;
};

class BpfLoaderStormThreads : public BpfLoaderFixture {
protected:
    // Waits until the loader has accounted for `count` records, delivered or dropped.
    secguard_ebpf_status WaitForAccounted(uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
        secguard_ebpf_status status = LoaderStatus();
        while (status.delivered + status.dropped < count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kSettleStep);
            status = LoaderStatus();
        }
        return status;
    }

    void ExpectWhole(const kernel_event_ex& event, const std::vector<pid_t>& senders, pid_t target)
    {
        EXPECT_EQ(event.size, KERNEL_EVENT_SIZE);
        EXPECT_EQ(event.type, EVENT_KILL);
        EXPECT_NE(std::find(senders.begin(), senders.end(), event.src_pid), senders.end());
        EXPECT_EQ(KernelEventText(event.src_comm), OwnComm());
        EXPECT_EQ(event.parent_pid, getpid());
        EXPECT_EQ(event.target.process.dst_pid, target);
        EXPECT_EQ(KernelEventText(event.target.process.dst_comm), kTreeComm);
        const int signal = event.target.process.signal;
        EXPECT_TRUE(signal == SIGUSR1 || signal == SIGUSR2) << signal;
    }
};

TEST_F(BpfLoaderStormThreads, EveryRecordIsDeliveredWholeOrCountedAsDropped)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    SignalStorm storm(tree.Child(), kSignalsEach);
    const std::vector<pid_t> senders = storm.Senders();
    const long long sent = storm.Finish();
    ASSERT_EQ(sent, kSenders * kSignalsEach);

    const secguard_ebpf_status status = WaitForAccounted(static_cast<uint64_t>(sent));
    EXPECT_EQ(status.delivered + status.dropped, static_cast<uint64_t>(sent));
    RecordProperty("delivered", std::to_string(status.delivered));
    RecordProperty("dropped", std::to_string(status.dropped));
    if (status.dropped > 0) {
        EXPECT_TRUE(m_log.HasLine(kReaderLogSource, SG_LOG_INFO, "ring buffer full: "));
    }

    const std::vector<kernel_event_ex> events = DrainEvents(Mgr());
    EXPECT_EQ(events.size(), std::min<uint64_t>(status.delivered, kQueueBound));
    if (status.delivered > kQueueBound) {
        EXPECT_TRUE(m_log.HasLine(kMgrLogSource, SG_LOG_INFO, "max size of report queue"));
    }
    for (const kernel_event_ex& event : events) {
        ExpectWhole(event, senders, tree.Child());
    }

    EXPECT_TRUE(Mgr().IsLoaderRunning());
    ExpectNextRecordFrom(tree.Child(), "USR1", SIGUSR1);
}

TEST_F(BpfLoaderStormThreads, UninstallEndsTheRunDuringAStorm)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    SignalStorm storm(tree.Child(), kUntilKilled);
    ASSERT_GT(WaitForAccounted(kQueueBound).delivered, 0u);

    std::string errorText;
    EXPECT_TRUE(Mgr().UninstallSecGuard(errorText)) << errorText;
    EXPECT_FALSE(Mgr().IsThreadRunning());
    EXPECT_FALSE(Mgr().IsLoaderRunning());
}

}  // namespace
