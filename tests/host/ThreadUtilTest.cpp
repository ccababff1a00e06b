/*
 * Checks a thread base class whose subclasses override run(): starting, refusing a second start,
 * joining, naming and thread ids. The helper subclasses record what happens inside run() and can
 * hold it at a gate, so a test looks at a thread known to be running instead of relying on sleeps.
 * Results stored in plain members are read after waitForThreadFinish(), when the thread no longer
 * writes them.
 */
#include "ThreadUtil.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "Rendezvous.h"

namespace {

using hosttest::CallLog;
using hosttest::Gate;

// Leaves ample room for a kernel thread name, which takes 16 bytes with its terminator.
constexpr std::size_t kThreadNameBufferSize = 64;
constexpr std::chrono::milliseconds kStillBlocked{50};

// Records, from inside run(), the thread and kernel id it ran on; optionally waits at a gate.
class RecordingThread : public zyn::CThreadUtil {
public:
    void run() override
    {
        m_log.Add(GetCurrentThreadId());
        if (m_pGate != nullptr) {
            m_pGate->Pass();
        }
    }

    // Null lets run() return at once. Set it before startThread(), because run() reads it without
    // a lock.
    Gate* m_pGate = nullptr;
    CallLog<unsigned long> m_log;
};

// Names its own thread and reports the name the kernel kept.
class NamingThread : public zyn::CThreadUtil {
public:
    explicit NamingThread(std::string name) : m_strName(std::move(name)) {}

    void run() override
    {
        SetThreadName(m_strName);
        char buffer[kThreadNameBufferSize] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        m_strKept = buffer;
    }

    std::string m_strName;
    std::string m_strKept;
};

// Waits at a gate that outlives the object, so it can still be inside run() while the object
// is being destroyed.
class LingeringThread : public zyn::CThreadUtil {
public:
    explicit LingeringThread(Gate& gate) : m_gate(gate) {}

    void run() override
    {
        // Taken out of the object before blocking, so that leaving the gate needs no member of an
        // object whose destruction has already begun.
        Gate& gate = m_gate;
        gate.Pass();
    }

    Gate& m_gate;
};

TEST(ThreadUtilThreads, RunExecutesOnAThreadOfItsOwn)
{
    RecordingThread thread;

    ASSERT_EQ(thread.startThread(), 1);
    ASSERT_TRUE(thread.waitForThreadFinish());

    ASSERT_EQ(thread.m_log.Count(), 1U);
    EXPECT_NE(thread.m_log.Threads().front(), std::this_thread::get_id());
    EXPECT_NE(thread.m_log.Values().front(), zyn::CThreadUtil::GetCurrentThreadId());
    EXPECT_FALSE(thread.IsThreadRunning());
}

TEST(ThreadUtilThreads, StartIsRefusedWhileRunningAndWorksAgainAfterTheRunEnded)
{
    Gate gate;
    RecordingThread thread;
    thread.m_pGate = &gate;
    ASSERT_EQ(thread.startThread(), 1);
    ASSERT_TRUE(gate.WaitEntered());

    EXPECT_TRUE(thread.IsThreadRunning());
    // The refused start must not queue another run: the log ends at two entries, one for the first
    // start and one for the restart.
    EXPECT_EQ(thread.startThread(), 0);
    gate.Open();
    ASSERT_TRUE(thread.waitForThreadFinish());
    EXPECT_FALSE(thread.IsThreadRunning());

    ASSERT_EQ(thread.startThread(), 1);
    ASSERT_TRUE(thread.waitForThreadFinish());
    EXPECT_EQ(thread.m_log.Count(), 2U);
}

TEST(ThreadUtil, WaitingWithoutAThreadSucceedsAtOnce)
{
    RecordingThread thread;

    EXPECT_TRUE(thread.waitForThreadFinish());
    EXPECT_FALSE(thread.IsThreadRunning());
}

// LingeringThread declares no destructor of its own, so the join seen here comes from its base
// class.
TEST(ThreadUtilThreads, DestructorJoinsAThreadStillRunning)
{
    Gate gate;
    auto* thread = new LingeringThread(gate);
    ASSERT_EQ(thread->startThread(), 1);
    ASSERT_TRUE(gate.WaitEntered());

    // The delete needs a thread of its own: it blocks until run() ends, and run() ends after this
    // test opens the gate.
    std::future<bool> destroyed = std::async(std::launch::async, [&] {
        delete thread;
        // Asked after the delete, so true means run() was past the gate when the destructor
        // returned.
        return gate.Left();
    });

    EXPECT_EQ(destroyed.wait_for(kStillBlocked), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(destroyed.wait_for(hosttest::kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(destroyed.get());
}

TEST(ThreadUtilThreads, ThreadNameIsSetOnTheCallingThreadAndCutToFifteenCharacters)
{
    struct Case {
        std::string name;
        std::string kept;
    };
    // Linux keeps 15 characters plus a terminator: the second name fits exactly, and the third
    // loses "_thread".
    const std::vector<Case> cases = {
        {"guard", "guard"},
        {"exactly15chars_", "exactly15chars_"},
        {"self_guard_main_thread", "self_guard_main"},
    };
    // The test thread's own name is compared before and after, to show that a started thread
    // renames itself and not its creator.
    char ownName[kThreadNameBufferSize] = {};
    pthread_getname_np(pthread_self(), ownName, sizeof(ownName));

    for (const Case& testCase : cases) {
        NamingThread thread(testCase.name);
        ASSERT_EQ(thread.startThread(), 1);
        ASSERT_TRUE(thread.waitForThreadFinish());
        EXPECT_EQ(thread.m_strKept, testCase.kept) << testCase.name;
    }

    char ownNameAfter[kThreadNameBufferSize] = {};
    pthread_getname_np(pthread_self(), ownNameAfter, sizeof(ownNameAfter));
    EXPECT_STREQ(ownNameAfter, ownName);
}

// Relies on the test body running on the main thread; another thread's task id would differ from
// the process id.
TEST(ThreadUtil, ThreadIdIsTheKernelTaskId)
{
    // The main thread's task id is the process id.
    EXPECT_EQ(zyn::CThreadUtil::GetCurrentThreadId(), static_cast<unsigned long>(getpid()));
}

}  // namespace
