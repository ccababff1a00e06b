/*
 * Floods the protected child with signals from several processes at once and checks the loader's
 * accounting under that load. SignalStorm starts the senders through the outside process, learns
 * their pids from its output and later adds up what they report as sent. The first test compares
 * that total with the loader's delivered and dropped counters and then inspects the records left
 * in the manager's queue. The second stops the program while the senders are still running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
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
// With four senders a full storm is 40000 signals, 200 times the queue bound.
constexpr long long kSignalsEach = 10000;
// Passed in place of a count for a storm that ends when the destructor kills its senders.
constexpr long long kUntilKilled = -1;
// The module's queue bound.
constexpr std::size_t kQueueBound = 200;
constexpr std::chrono::milliseconds kSettleWait(20000);
constexpr std::chrono::milliseconds kSettleStep(10);

// Senders started by the process outside the agent's tree, each sending SIGUSR1 and SIGUSR2 in
// turn to the target and telling how many the kernel accepted.
class SignalStorm {
public:
    // Returns once all four sender pids are known or the output ends. A quick sender may report
    // its total before the last pid is announced, so lines that are neither kind of announcement
    // are kept in m_lines for Finish().
    SignalStorm(OutsideProcess& outside, pid_t target, long long signalsEach) : m_outside(outside)
    {
        m_bStarted = outside.Start({LoaderSandbox::Helper(), "storm", std::to_string(target),
                                    std::to_string(signalsEach), std::to_string(kSenders)});
        std::string line;
        while (m_bStarted && m_senders.size() < static_cast<std::size_t>(kSenders) &&
               outside.ReadLine(line)) {
            // Searching backwards from position 0 can match only at the start of the line, which
            // makes this a prefix test.
            if (line.rfind(kStormLine, 0) == 0) {
                m_storm = static_cast<pid_t>(std::stol(line.substr(std::strlen(kStormLine))));
            } else if (line.rfind(kSenderLine, 0) == 0) {
                m_senders.push_back(
                    static_cast<pid_t>(std::stol(line.substr(std::strlen(kSenderLine)))));
            } else {
                m_lines.push_back(line);
            }
        }
    }

    // The senders are killed before the run is collected, which is what ends an unlimited storm. A
    // run that Finish() has already collected is not collected again.
    ~SignalStorm()
    {
        for (const pid_t sender : m_senders) {
            kill(sender, SIGKILL);
        }
        OutsideRun run;
        if (m_bStarted && !m_bFinished) {
            m_outside.Finish(run);
        }
    }

    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    pid_t Storm() const { return m_storm; }
    const std::vector<pid_t>& Senders() const { return m_senders; }

    // The signals every sender had accepted; -1 when one of them failed.
    long long Finish()
    {
        OutsideRun run;
        // Set before the outcome is known, so the destructor does not finish the run a second time
        // even when this attempt fails.
        m_bFinished = true;
        if (!m_outside.Finish(run) || run.status != 0) {
            return -1;
        }
        // Joins the totals that arrived during construction with those that came later; either set
        // alone could lack a sender.
        m_lines.insert(m_lines.end(), run.lines.begin(), run.lines.end());
        long long total = 0;
        int counted = 0;
        for (const std::string& line : m_lines) {
            int sender = 0;
            long long sent = 0;
            if (std::sscanf(line.c_str(), "sent %d %lld", &sender, &sent) == 2) {
                total += sent;
                ++counted;
            }
        }
        // A missing or surplus report makes the sum meaningless, so anything but four reports
        // gives -1.
        return counted == kSenders ? total : -1;
    }

private:
    static constexpr char kStormLine[] = "storm ";
    static constexpr char kSenderLine[] = "sender ";

    OutsideProcess& m_outside;
    bool m_bStarted = false;
    bool m_bFinished = false;
    pid_t m_storm = -1;
    std::vector<pid_t> m_senders;
    std::vector<std::string> m_lines;
};

class BpfLoaderStormThreads : public BpfLoaderFixture {
protected:
    // Waits until the loader has accounted for `count` records, delivered or dropped.
    secguard_ebpf_status WaitForAccounted(uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
        secguard_ebpf_status status = LoaderStatus();
        // On a timeout the last status read is returned as it is, so callers must check the
        // counters themselves.
        while (status.delivered + status.dropped < count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kSettleStep);
            status = LoaderStatus();
        }
        return status;
    }

    // Checks each field against a value known from outside the record, so a record torn or mixed
    // with another under load would show. Which of the senders and which of the two signals it was
    // is left open, since their order is not fixed.
    void ExpectWhole(const kernel_event_ex& event, const SignalStorm& storm, pid_t target)
    {
        EXPECT_EQ(event.size, KERNEL_EVENT_SIZE);
        EXPECT_EQ(event.type, EVENT_KILL);
        const std::vector<pid_t>& senders = storm.Senders();
        EXPECT_NE(std::find(senders.begin(), senders.end(), event.src_pid), senders.end());
        EXPECT_EQ(KernelEventText(event.src_comm), kHelperComm);
        EXPECT_EQ(event.parent_pid, storm.Storm());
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
    SignalStorm storm(Outside(), tree.Child(), kSignalsEach);
    const long long sent = storm.Finish();
    ASSERT_EQ(sent, kSenders * kSignalsEach);

    const secguard_ebpf_status status = WaitForAccounted(static_cast<uint64_t>(sent));
    // Equality catches both directions: a lost record makes the sum too small, one counted twice
    // makes it too large.
    EXPECT_EQ(status.delivered + status.dropped, static_cast<uint64_t>(sent));
    RecordProperty("delivered", std::to_string(status.delivered));
    RecordProperty("dropped", std::to_string(status.dropped));
    if (status.dropped > 0) {
        EXPECT_TRUE(m_log.HasLine(kReaderLogSource, SG_LOG_INFO, "ring buffer full: "));
    }

    const std::vector<kernel_event_ex> events = DrainEvents(Mgr());
    // The queue keeps at most 200 records: 39000 delivered must leave 200, while 150 delivered
    // must leave all 150.
    EXPECT_EQ(events.size(), std::min<uint64_t>(status.delivered, kQueueBound));
    if (status.delivered > kQueueBound) {
        EXPECT_TRUE(m_log.HasLine(kMgrLogSource, SG_LOG_INFO, "max size of report queue"));
    }
    for (const kernel_event_ex& event : events) {
        ExpectWhole(event, storm, tree.Child());
    }

    EXPECT_TRUE(Mgr().IsLoaderRunning());
    // The queue was emptied above, so the next record must belong to this new signal and shows
    // that reporting outlived the storm.
    ExpectNextRecordFrom(tree.Child(), "USR1", SIGUSR1);
}

TEST_F(BpfLoaderStormThreads, UninstallEndsTheRunDuringAStorm)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    SignalStorm storm(Outside(), tree.Child(), kUntilKilled);
    // Waits for 200 accounted records, and at least one must have been delivered, so the stop
    // below meets a run that is really at work.
    ASSERT_GT(WaitForAccounted(kQueueBound).delivered, 0u);

    std::string errorText;
    // The storm is still in scope and its senders are killed only when the test ends, so signals
    // keep arriving during the stop. Being declared after the tree, it is also destroyed before
    // it.
    EXPECT_TRUE(Mgr().UninstallSecGuard(errorText)) << errorText;
    EXPECT_FALSE(Mgr().IsThreadRunning());
    EXPECT_FALSE(Mgr().IsLoaderRunning());
}

}  // namespace
