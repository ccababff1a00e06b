/*
 * Exercises the loader library's operations table directly: running, stopping, taking commands and
 * delivering events. The fixture opens the library, calls run on a std::async thread because it
 * blocks until stop is called, and polls is_running to learn when it is up. Records queued through
 * the test control come out of RecordDelivery, which appends them to a mutex-guarded list that the
 * test polls. Commands and queued events need a live run, so the tests wait with WaitUntilRunning
 * after StartRun.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "EbpfTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;
// Long enough to see a run end that ends as soon as it begins.
constexpr auto kEndingLook = 100ms;

// What the recording callback saw, in order.
struct Delivery {
    int32_t signal;
    std::thread::id thread;
};
std::mutex s_deliveriesMutex;
std::vector<Delivery> s_deliveries;

int RecordDelivery(const ebpf_loader_event* event)
{
    std::lock_guard<std::mutex> lock(s_deliveriesMutex);
    s_deliveries.push_back({event->signal, std::this_thread::get_id()});
    return 0;
}

std::vector<Delivery> Deliveries()
{
    std::lock_guard<std::mutex> lock(s_deliveriesMutex);
    return s_deliveries;
}

// The stand-in on its own, from a copy of its own, with its run on a thread of the test. The
// copy stays loaded: its never-freed state must stay reachable.
class SecGuardLoaderThreads : public testing::Test {
protected:
    SecGuardLoaderThreads()
        : m_appDir(sgtest::kLoaderLibrary),
          m_pHandle(dlopen(m_appDir.LibraryPath().c_str(), RTLD_NOW)),
          m_control(m_appDir.LibraryPath()),
          m_pOps(m_control.Ops())
    {
        // No lock is needed: the earlier fixture's future has already waited for its run to end,
        // and this test has not started one yet.
        s_deliveries.clear();
    }

    ~SecGuardLoaderThreads() override
    {
        // A test that ended early through an ASSERT still has a run going. It must be stopped
        // here, because the destructor of m_run, a std::async future, blocks until run returns.
        if (m_run.valid()) {
            m_pOps->stop();
        }
    }

    void SetUp() override
    {
        ASSERT_NE(m_pHandle, nullptr) << dlerror();
        ASSERT_NE(m_pOps, nullptr);
    }

    void StartRun()
    {
        m_run = std::async(std::launch::async, [this] { return m_pOps->run(sgtest::kObjectPath); });
    }

    bool WaitUntilRunning() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (m_pOps->is_running() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Stops the run and gives its result.
    int StopRun()
    {
        m_pOps->stop();
        EXPECT_EQ(m_run.wait_for(kWaitLimit), std::future_status::ready);
        // After get the future is no longer valid, which keeps the destructor from calling stop a
        // second time.
        return m_run.get();
    }

    // The order of these members matters: the path of m_appDir is used to build the handle and the
    // control, and m_control supplies m_pOps. m_run comes last and so is destroyed first, while
    // the rest still exists.
    sgtest::LoaderAppDir m_appDir;
    void* m_pHandle;
    sgtest::LoaderControl m_control;
    const ebpf_loader_ops* m_pOps;
    std::future<int> m_run;
};

TEST_F(SecGuardLoaderThreads, RunningOnlyWhileRunRuns)
{
    EXPECT_EQ(m_pOps->is_running(), 0) << "no run began";
    StartRun();
    ASSERT_TRUE(WaitUntilRunning());
    EXPECT_EQ(StopRun(), 0);
    EXPECT_EQ(m_pOps->is_running(), 0);
    EXPECT_EQ(m_control.ObjectPath(), sgtest::kObjectPath);
}

TEST_F(SecGuardLoaderThreads, StopWithNothingRunningDoesNotEndTheNextRun)
{
    m_pOps->stop();
    StartRun();
    ASSERT_TRUE(WaitUntilRunning()) << "the earlier stop ended the run";
    EXPECT_EQ(m_run.wait_for(kEndingLook), std::future_status::timeout);
    EXPECT_EQ(StopRun(), 0);
    // Both stops count: the one made with nothing running and the one in StopRun.
    EXPECT_EQ(m_control.StopCount(), 2u);
}

TEST_F(SecGuardLoaderThreads, CommandsFailWhileNoProgramRuns)
{
    ebpf_loader_cmd command{};
    command.cmd = LOADER_CMD_SET_STATUS;
    command.data_len = sizeof(uint64_t);
    EXPECT_EQ(m_pOps->command(&command), -ESRCH);
    StartRun();
    ASSERT_TRUE(WaitUntilRunning());
    EXPECT_EQ(m_pOps->command(&command), 0);
    EXPECT_EQ(StopRun(), 0);
    EXPECT_EQ(m_pOps->command(&command), -ESRCH);
    EXPECT_EQ(m_control.Commands().size(), 3u) << "every command is recorded";
}

TEST_F(SecGuardLoaderThreads, QueuedEventsReachTheCallbackFromTheRunsThread)
{
    std::vector<ebpf_loader_event> records(3);
    for (std::size_t index = 0; index < records.size(); ++index) {
        records[index].kind = LOADER_EVENT_SIGNAL;
        // The signals 1, 2 and 3 tell the records apart, so the comparison below also checks their
        // order.
        records[index].signal = static_cast<int32_t>(index + 1);
    }
    m_pOps->set_event_callback(RecordDelivery);
    EXPECT_EQ(m_control.Queue(records), -ESRCH) << "no run to deliver them";
    StartRun();
    ASSERT_TRUE(WaitUntilRunning());
    ASSERT_EQ(m_control.Queue(records), 0);

    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (Deliveries().size() < records.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const std::vector<Delivery> deliveries = Deliveries();
    ASSERT_EQ(deliveries.size(), records.size());
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        EXPECT_EQ(deliveries[index].signal, records[index].signal);
        EXPECT_NE(deliveries[index].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(StopRun(), 0);
}

}  // namespace
