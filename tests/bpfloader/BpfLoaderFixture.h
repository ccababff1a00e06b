#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BpfLoaderEnv.h"
#include "HelperProcesses.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace sgtest {

// The module's eBPF back-end with the real loader, initialised in a fresh sandbox; the cases
// are skipped where the machine cannot load it. The manager stops the program before it goes,
// and whatever stays loaded when the test process ends goes with its descriptors.
class BpfLoaderFixture : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = MissingLoaderPrerequisite();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        m_pSandbox = std::make_unique<LoaderSandbox>();
        // Before any run, so that it is no descendant of the agent.
        m_pOutside = std::make_unique<OutsideProcess>(LoaderSandbox::Helper());
        ASSERT_TRUE(m_pOutside->Started());
        m_pMgr = std::make_unique<ScopedEbpfMgr>();
        ASSERT_TRUE((*m_pMgr)->Init());
        // The module's queue lives as long as the process, and cases may share one.
        DrainEvents(Mgr());
    }

    void TearDown() override
    {
        m_pMgr.reset();
        m_pOutside.reset();
        m_pSandbox.reset();
        zyn::test::ResetAll();
    }

    CSecGuardEbpfMgr& Mgr() { return **m_pMgr; }
    LoaderSandbox& Sandbox() { return *m_pSandbox; }
    OutsideProcess& Outside() { return *m_pOutside; }

    // The program runs.
    void Install()
    {
        ASSERT_TRUE(Mgr().InstallSecGuard(Sandbox().ObjectPath()));
        ASSERT_TRUE(Mgr().IsLoaderRunning());
    }

    // The tree under the safe directory is protected and reported from now on.
    void Protect()
    {
        ASSERT_TRUE(Mgr().SafeProcAdd(Sandbox().SafeDir()));
        ASSERT_TRUE(Mgr().SetStatus(true));
    }

    // Sends `signalName` from a process outside the agent's tree; its record must come next.
    void ExpectNextRecordFrom(pid_t target, const char* signalName, int signal)
    {
        const pid_t sender = Outside().Kill(target, signalName);
        ASSERT_GT(sender, 0);
        ExpectNextRecord(sender, target, signal);
    }

    void ExpectNextRecord(pid_t sender, pid_t target, int signal)
    {
        kernel_event_ex event;
        ASSERT_TRUE(WaitForEvent(Mgr(), event)) << "no record of the signal from " << sender;
        EXPECT_EQ(event.src_pid, sender) << "an earlier signal was reported";
        EXPECT_EQ(event.target.process.dst_pid, target);
        EXPECT_EQ(event.target.process.signal, signal);
    }

    secguard_ebpf_status LoaderStatus()
    {
        secguard_ebpf_status status{};
        EXPECT_TRUE(ReadLoaderStatus(Sandbox().LibraryPath(), status));
        return status;
    }

    zyn::CLogCapture m_log;

private:
    std::unique_ptr<LoaderSandbox> m_pSandbox;
    std::unique_ptr<OutsideProcess> m_pOutside;
    std::unique_ptr<ScopedEbpfMgr> m_pMgr;
};

}  // namespace sgtest
