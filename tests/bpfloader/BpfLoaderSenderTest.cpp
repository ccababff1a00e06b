#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "BpfLoaderFixture.h"

namespace {

using namespace sgtest;

constexpr char kNoCode[] = "none";
constexpr char kSentLine[] = "sent ";
// Any uid but root's: the sender keeps its real uid 0, so the kernel still lets it signal.
constexpr char kOtherUid[] = "65534";

// Signals from the agent, from processes outside its tree and from the kernel, sent while the
// manager's program thread delivers.
class BpfLoaderSenderThreads : public BpfLoaderFixture {
protected:
    // Installed, the tree running and protected.
    void SetUpTree()
    {
        Install();
        m_pTree = std::make_unique<ProtectedTree>(Sandbox().TreeExecutable());
        Protect();
        ASSERT_TRUE(m_pTree->Started());
    }

    pid_t Target() const { return m_pTree->Child(); }

private:
    std::unique_ptr<ProtectedTree> m_pTree;
};

// The helper started by the test, so a child of the agent, sends one signal; its pid, or -1.
pid_t SendFromTheAgent(pid_t target, int signal, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {
        LoaderSandbox::Helper(), "send", "kill", std::to_string(target),
        std::to_string(signal),  kNoCode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    LineProcess sender(argv);
    std::string pid;
    if (!sender.ReadLineStarting(kSentLine, pid) || sender.Wait() != 0) {
        return -1;
    }
    return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
}

struct SignalCallCase {
    const char* call;
    const char* code;  // what the sender claims; "none" for calls that take no information
};

// Each call with every code the kernel lets a sender choose; kill and the thread calls carry
// none of their own.
constexpr SignalCallCase kSignalCalls[] = {
    {"kill", kNoCode},
    {"tkill", kNoCode},
    {"tgkill", kNoCode},
    {"rt_sigqueueinfo", "SI_TIMER"},
    {"rt_sigqueueinfo", "SI_MESGQ"},
    {"rt_sigqueueinfo", "SI_ASYNCIO"},
    {"rt_sigqueueinfo", "SI_QUEUE"},
    {"rt_tgsigqueueinfo", "SI_TIMER"},
    {"rt_tgsigqueueinfo", "SI_MESGQ"},
    {"rt_tgsigqueueinfo", "SI_ASYNCIO"},
    {"rt_tgsigqueueinfo", "SI_QUEUE"},
    {"pidfd_send_signal", kNoCode},
    {"pidfd_send_signal", "SI_TIMER"},
    {"pidfd_send_signal", "SI_MESGQ"},
    {"pidfd_send_signal", "SI_ASYNCIO"},
    {"pidfd_send_signal", "SI_QUEUE"},
};

TEST_F(BpfLoaderSenderThreads, EverySignalCallIsReportedWithItsRealSenderWhateverItsCode)
{
    SetUpTree();
    for (const SignalCallCase& sent : kSignalCalls) {
        SCOPED_TRACE(std::string(sent.call) + " " + sent.code);
        const pid_t sender =
            Outside().Send(LoaderSandbox::Helper(), sent.call, Target(), SIGUSR1, sent.code);
        ASSERT_GT(sender, 0);
        kernel_event_ex event;
        ASSERT_TRUE(WaitForEvent(Mgr(), event));
        EXPECT_EQ(event.src_pid, sender);
        EXPECT_EQ(KernelEventText(event.src_comm), kHelperComm);
        EXPECT_EQ(event.parent_pid, Outside().Pid());
        EXPECT_EQ(event.target.process.dst_pid, Target());
        EXPECT_EQ(event.target.process.signal, SIGUSR1);
    }
    EXPECT_TRUE(DrainEvents(Mgr()).empty()) << "one signal, one record";
}

// A tree started outside the agent's tree is protected but trusted by nobody: only the
// kernel's own signals keep it quiet.
TEST_F(BpfLoaderSenderThreads, TimerSignalsAndSigpipeTheKernelRaisesAreNotReported)
{
    SetUpTree();
    OutsideRun run;
    ASSERT_TRUE(Outside().Run({Sandbox().TreeExecutable(), "timer", "pipe"}, run));
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[1], "fired");
    EXPECT_EQ(run.lines[2], "piped");
    ExpectNextRecordFrom(Target(), "USR2", SIGUSR2);
}

// The sender runs a copy of the helper under the agent's root, which makes it a protected
// member, yet no trusted one.
TEST_F(BpfLoaderSenderThreads, RunningAFileUnderTheAgentRootMakesNobodyTrusted)
{
    SetUpTree();
    const pid_t sender = Outside().Send(Sandbox().SafeHelper(), "kill", Target(), SIGUSR1, kNoCode);
    ASSERT_GT(sender, 0);
    ExpectNextRecord(sender, Target(), SIGUSR1);
}

TEST_F(BpfLoaderSenderThreads, AChildOfTheAgentIsTrustedUntilItChangesItsUid)
{
    SetUpTree();
    ASSERT_GT(SendFromTheAgent(Target(), SIGUSR1, {}), 0);
    const pid_t dropped = SendFromTheAgent(Target(), SIGUSR2, {kOtherUid});
    ASSERT_GT(dropped, 0);
    ExpectNextRecord(dropped, Target(), SIGUSR2);
}

}  // namespace
