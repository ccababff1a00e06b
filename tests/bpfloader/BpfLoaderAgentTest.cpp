/*
 * Checks the signal records a BPF loader keeps for protected agents, with real agent processes
 * that are started, signalled and killed from the test. One test follows a record from a killed
 * agent to its successor through a pinned object; the other checks which process numbers a record
 * holds when the agent has its own pid namespace. In both, Protect() must come before the signal
 * that is to be recorded.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "BpfLoaderFixture.h"

namespace {

using namespace sgtest;

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kSentLine[] = "sent ";
constexpr char kFileSystems[] = "/proc/filesystems";
// The tab and newline around the name make it match a whole entry, so a file system whose name
// merely contains these letters does not count.
constexpr char kBpfFsLine[] = "\tbpf\n";
// The first process of a new pid namespace.
constexpr pid_t kNamespaceInit = 1;
// What a record names for a process outside the agent's namespace.
constexpr uint32_t kNotSeen = 0;

// Agents of their own run the loader: the test process only starts, signals and kills them.
class BpfLoaderAgentThreads : public BpfLoaderFixture {
protected:
    // The agent runs the helper's copy under the safe process path, so it is protected.
    std::unique_ptr<AgentProcess> StartAgent(const std::vector<std::string>& prefix = {})
    {
        return std::make_unique<AgentProcess>(prefix, Sandbox().SafeHelper(),
                                              Sandbox().LibraryPath(), Sandbox().ObjectPath());
    }
};

TEST_F(BpfLoaderAgentThreads, AKilledAgentsRecordIsDeliveredOnceByTheNextRun)
{
    if (ReadFile(kFileSystems).find(kBpfFsLine) == std::string::npos) {
        GTEST_SKIP() << "the kernel has no BPF file system to keep records in";
    }
    std::unique_ptr<AgentProcess> first = StartAgent();
    ASSERT_TRUE(first->Running());
    ASSERT_TRUE(first->Protect(Sandbox().SafeDir()));
    const std::string pin = first->RecordPin();
    ASSERT_FALSE(pin.empty());
    EXPECT_TRUE(Exists(pin));
    // Saved now because the record of this death is read through another agent, after this one is
    // gone.
    const pid_t firstPid = first->Pid();
    ASSERT_TRUE(first->Kill());

    std::unique_ptr<AgentProcess> second = StartAgent();
    ASSERT_TRUE(second->Running());
    AgentRecord record;
    ASSERT_TRUE(second->NextRecord(record));
    EXPECT_EQ(record.signal, SIGKILL);
    EXPECT_EQ(record.dst_pid, static_cast<uint32_t>(firstPid));
    // Kill() is sent by the test process itself, so its own pid is the expected sender.
    EXPECT_EQ(record.src_pid, static_cast<uint32_t>(getpid()));
    // The second agent is protected too, so its death leaves a record for the third.
    ASSERT_TRUE(second->Protect(Sandbox().SafeDir()));
    const pid_t secondPid = second->Pid();
    ASSERT_TRUE(second->Kill());

    std::unique_ptr<AgentProcess> third = StartAgent();
    ASSERT_TRUE(third->Running());
    ASSERT_TRUE(third->NextRecord(record));
    // The second agent has already taken the first kill's record. Were it not removed then, it
    // would show up here with firstPid.
    EXPECT_EQ(record.dst_pid, static_cast<uint32_t>(secondPid)) << "the first kill came again";
    EXPECT_EQ(third->RecordPin(), pin);
    EXPECT_TRUE(third->Stop());
    EXPECT_FALSE(Exists(pin)) << "a stopped loader leaves nothing pinned";
}

TEST_F(BpfLoaderAgentThreads, AnAgentInItsOwnPidNamespaceGetsRecordsInItsOwnPids)
{
    if (!Exists(kUnshare) || !Exists(kNsenter)) {
        GTEST_SKIP() << "util-linux's unshare and nsenter are needed for a pid namespace";
    }
    // A new pid namespace applies only to children of the process that creates it, so --fork is
    // what makes the agent its first process; --mount-proc gives it a /proc that shows the same
    // numbering.
    std::unique_ptr<AgentProcess> agent = StartAgent({kUnshare, "--pid", "--fork", "--mount-proc"});
    ASSERT_TRUE(agent->Running());
    ASSERT_EQ(agent->SeenPid(), kNamespaceInit);
    // The agent has two numbers: SeenPid() is 1 inside, while Pid() is the outer one that the test
    // needs for kill and nsenter.
    ASSERT_NE(agent->Pid(), kNamespaceInit);
    ASSERT_TRUE(agent->Protect(Sandbox().SafeDir()));

    // The test process lies outside the agent's namespace.
    ASSERT_EQ(kill(agent->Pid(), SIGUSR1), 0);
    AgentRecord record;
    ASSERT_TRUE(agent->NextRecord(record));
    EXPECT_EQ(record.signal, SIGUSR1);
    EXPECT_EQ(record.dst_pid, static_cast<uint32_t>(kNamespaceInit));
    // The sender has no number in the agent's namespace, so the record holds 0 and not the outer
    // pid.
    EXPECT_EQ(record.src_pid, kNotSeen);
    EXPECT_EQ(record.parent_pid, kNotSeen);

    // A sender that entered the namespace, started from outside it.
    LineProcess entered({kNsenter, "--target", std::to_string(agent->Pid()), "--pid", "--",
                         LoaderSandbox::Helper(), "send", "kill", std::to_string(kNamespaceInit),
                         std::to_string(SIGUSR2), "none"});
    std::string seenSender;
    // The helper reports its own pid as it sees it inside the namespace, which gives the value
    // that src_pid must match.
    ASSERT_TRUE(entered.ReadLineStarting(kSentLine, seenSender));
    ASSERT_TRUE(agent->NextRecord(record));
    EXPECT_EQ(record.signal, SIGUSR2);
    EXPECT_EQ(record.src_pid, std::strtoul(seenSender.c_str(), nullptr, 10));
    // The sender is inside the namespace but was forked by nsenter, which stays outside, so only
    // the parent is unseen.
    EXPECT_EQ(record.parent_pid, kNotSeen);
    EXPECT_EQ(record.dst_pid, static_cast<uint32_t>(kNamespaceInit));
    EXPECT_TRUE(agent->Stop());
}

}  // namespace
