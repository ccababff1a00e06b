/*
 * Checks when UpdateSelfGuardVersion writes a new protection version into the configuration: when
 * a kernel module is listed or an eBPF loader runs, and not otherwise. Each table row builds its
 * own host root with a modules file, registers an eBPF stub if the row has one, puts an earlier
 * version into CConfig, makes the call, then compares the stored version and how often the stub
 * was asked. The configuration, the driver object and the stub are shared by the whole process, so
 * the fixture and the scope class remove them again.
 */
#include "install/ProtectionVersion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Config.h"
#include "HostTestControl.h"
#include "common/Fixture.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "kernel/DriverSecGuard.h"
#include "state/Singleton.h"

namespace {

constexpr char kRecordedVersion[] = "00_11";
constexpr char kEarlierVersion[] = "earlier";
constexpr char kModulesFile[] = "/proc/modules";

// An eBPF back-end whose loader runs or not as the test says.
class CStubEbpfMgr : public CSecGuardEbpfMgr {
public:
    explicit CStubEbpfMgr(bool running) : m_bRunning(running) {}

    bool IsLoaderRunning() override
    {
        ++m_nAsked;
        return m_bRunning;
    }

    int Asked() const { return m_nAsked; }

private:
    bool m_bRunning;
    int m_nAsked = 0;
};

// Registered as the process's eBPF back-end while it lives.
class ScopedStubEbpfMgr {
public:
    explicit ScopedStubEbpfMgr(bool running) : m_pMgr(new CStubEbpfMgr(running)) {}
    ~ScopedStubEbpfMgr() { CSingleton<CSecGuardEbpfMgr>::RemoveInstance(); }

    ScopedStubEbpfMgr(const ScopedStubEbpfMgr&) = delete;
    ScopedStubEbpfMgr& operator=(const ScopedStubEbpfMgr&) = delete;

    const CStubEbpfMgr* operator->() const { return m_pMgr; }

private:
    CStubEbpfMgr* m_pMgr;
};

enum class Ebpf { NONE, STOPPED, RUNNING };

struct VersionCase {
    const char* name;
    bool moduleLoaded;
    Ebpf ebpf;
    bool expectRecorded;
    // Pins the order of the checks: a listed module settles the answer, so the loader is asked 0
    // times, while without the module a registered stub is asked exactly once.
    int expectLoaderAsked;
};

const VersionCase kVersionCases[] = {
    {"kernel module loaded", true, Ebpf::STOPPED, true, 0},
    {"eBPF loader running", false, Ebpf::RUNNING, true, 1},
    {"neither runs", false, Ebpf::STOPPED, false, 1},
    {"no eBPF back-end", false, Ebpf::NONE, false, 0},
    {"kernel module without an eBPF back-end", true, Ebpf::NONE, true, 0},
};

// A host configuration holding an earlier version, the back-ends as the case states them.
class VersionRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An instance left over from an earlier test would bring its own version along, so the
        // test stops here if there is one.
        ASSERT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
        m_pConfig = CSingleton<CConfig>::NewInstance();
        ASSERT_NE(GetDriverSecGuard(), nullptr);
    }

    void TearDown() override
    {
        RemoveDriverSecGuard();
        CSingleton<CConfig>::RemoveInstance();
        zyn::test::ResetAll();
    }

    CConfig* m_pConfig = nullptr;
};

TEST_F(VersionRecordTest, VersionIsRecordedOnlyWhileADriverRuns)
{
    for (const VersionCase& versionCase : kVersionCases) {
        SCOPED_TRACE(versionCase.name);
        sgtest::HostRoot host;
        const std::string driverLine =
            versionCase.moduleLoaded ? sgtest::ModuleLine("Quorvane") : "";
        // The ext4 line is there in each row, so a missing driver is looked for in a table that is
        // not empty.
        host.WriteFile(kModulesFile, sgtest::ModuleLine("ext4") + driverLine);
        std::unique_ptr<ScopedStubEbpfMgr> ebpf;
        if (versionCase.ebpf != Ebpf::NONE) {
            ebpf = std::make_unique<ScopedStubEbpfMgr>(versionCase.ebpf == Ebpf::RUNNING);
        }
        // Set again for each row because m_pConfig outlives the loop body: the "00_11" stored by
        // the first two rows would otherwise still be there when "neither runs" expects no change.
        m_pConfig->SetSelfGuardVersion(kEarlierVersion);

        UpdateSelfGuardVersion();

        EXPECT_EQ(m_pConfig->GetSelfGuardVersion(),
                  versionCase.expectRecorded ? kRecordedVersion : kEarlierVersion);
        if (ebpf != nullptr) {
            EXPECT_EQ((*ebpf)->Asked(), versionCase.expectLoaderAsked);
        }
    }
}

}  // namespace
