/*
 * Checks which user IDs make IsRunByTrustedUser accept a process, an answer that also depends on
 * the user the caller runs as. Each row puts one process into a fake table and asks about its pid.
 * One test needs to run as root, the other takes on another user in a child process first.
 */
#include "SelfGuardUtil/TrustedProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/ChildProcess.h"
#include "common/FakeProcessUtil.h"
#include "common/OtherUser.h"

namespace {

constexpr unsigned int kRoot = 0;
constexpr int kPid = 3100;

struct UserCase {
    const char* name;
    unsigned int realUid;
    unsigned int effectiveUid;
    bool trusted;
};

void ExpectTrust(const UserCase& userCase)
{
    SCOPED_TRACE(userCase.name);
    sgtest::FakeProcessUtil processes;
    sgtest::FakeProcessUtil::Process process;
    process.realUid = userCase.realUid;
    process.effectiveUid = userCase.effectiveUid;
    processes.Add(kPid, process);
    EXPECT_EQ(IsRunByTrustedUser(processes, kPid), userCase.trusted);
}

TEST(TrustedProcess, RootIsTrustedAndNobodyElseWhenTheAgentIsRoot)
{
    if (geteuid() != kRoot) {
        GTEST_SKIP() << "the agent's own user is trusted too when it is not root; this test runs "
                        "unprivileged";
    }
    const unsigned int other = sgtest::UnusedUid();
    // Real and effective ID both have to be trusted: the two mixed rows each hold one root ID and
    // are still refused.
    const UserCase cases[] = {
        {"root", kRoot, kRoot, true},
        {"another user", other, other, false},
        {"another user running a set-user-ID program", other, kRoot, false},
        {"root acting as another user", kRoot, other, false},
    };
    for (const UserCase& userCase : cases) {
        ExpectTrust(userCase);
    }
    sgtest::FakeProcessUtil processes;
    EXPECT_FALSE(IsRunByTrustedUser(processes, kPid)) << "a process that is gone";
}

TEST(TrustedProcess, AnAgentOfAnotherUserTrustsRootAndItselfOnly)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    const unsigned int agent = sgtest::UnusedUid();
    const unsigned int stranger = agent + 1;
    // The two IDs may differ if each is trusted: root with agent passes, stranger with agent fails
    // on the real ID.
    const UserCase cases[] = {
        {"its own user", agent, agent, true},
        {"root", kRoot, kRoot, true},
        {"root and its own user", kRoot, agent, true},
        {"a stranger", stranger, stranger, false},
        {"a stranger running a program of the agent's user", stranger, agent, false},
    };
    // The user change stays in the child, so the test process keeps its own user. A failed
    // ASSERT_TRUE leaves the lambda before a row runs under the wrong one.
    sgtest::ExpectPassesInChild([&cases, agent] {
        ASSERT_TRUE(sgtest::BecomeUser(agent));
        for (const UserCase& userCase : cases) {
            ExpectTrust(userCase);
        }
    });
}

}  // namespace
