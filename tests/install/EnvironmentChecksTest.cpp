#include "install/EnvironmentChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"
#include "kernel/DriverSecGuard.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";
constexpr char kBlackProcessLog[] = "find black process ";
constexpr char kModulesFile[] = "/proc/modules";
constexpr unsigned long kScanPause = 10;

// The kernel-module back-end, over a system root of each case's own.
class ConflictCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(GetDriverSecGuard(), nullptr); }

    void TearDown() override
    {
        RemoveDriverSecGuard();
        zyn::test::ResetAll();
    }
};

TEST_F(ConflictCheckTest, FirstListedConflictingModuleIsNamed)
{
    const struct {
        const char* name;
        bool writeModules;
        std::string modules;
        const char* expect;
    } cases[] = {
        {"no proc/modules", false, "", ""},
        {"none of them", true, sgtest::ModuleLine("ext4") + sgtest::ModuleLine("Quorvane"), ""},
        {"drovix", true, sgtest::ModuleLine("ext4") + sgtest::ModuleLine("drovix"), "drovix"},
        {"esmfile", true, sgtest::ModuleLine("esmfile"), "esmfile"},
        {"both, drovix listed first", true,
         sgtest::ModuleLine("drovix") + sgtest::ModuleLine("esmfile"), "esmfile"},
        {"names only alike", true, sgtest::ModuleLine("esmfile2") + sgtest::ModuleLine("Drovix"),
         ""},
    };
    for (const auto& moduleCase : cases) {
        SCOPED_TRACE(moduleCase.name);
        sgtest::HostRoot host;
        if (moduleCase.writeModules) {
            host.WriteFile(kModulesFile, moduleCase.modules);
        }
        EXPECT_EQ(IsContainBlackDriver(), moduleCase.expect);
    }
}

struct ProcessEntry {
    int pid;
    const char* detail;
};

struct SoftwareCase {
    const char* name;
    std::vector<ProcessEntry> processes;
    const char* expect;
    const char* expectLogged;
};

const SoftwareCase kSoftwareCases[] = {
    {"no conflicting process",
     {{1, "/usr/lib/systemd/systemd --system"}, {812, "/usr/sbin/sshd -D"}},
     "",
     ""},
    {"capital letters, reported in lower case",
     {{1, "/usr/lib/systemd/systemd"}, {950, "/opt/CrowdStrike/FALCON-sensor --daemon"}},
     "/opt/crowdstrike/falcon-sensor --daemon",
     "/opt/CrowdStrike/FALCON-sensor --daemon"},
    {"word inside the command line",
     {{77, "/usr/bin/python3 /srv/peregrine_falconry.py"}},
     "/usr/bin/python3 /srv/peregrine_falconry.py",
     "/usr/bin/python3 /srv/peregrine_falconry.py"},
    {"lowest process id first",
     {{4000, "/opt/falcon/b"}, {30, "/opt/falcon/a"}},
     "/opt/falcon/a",
     "/opt/falcon/a"},
    {"word split by a blank", {{5, "/opt/fal con"}}, "", ""},
};

// Each process's text is stated whole, so the case decides what the check sees.
void AddProcesses(sgtest::FakeProcessUtil& fake, const std::vector<ProcessEntry>& processes)
{
    for (const ProcessEntry& entry : processes) {
        sgtest::FakeProcessUtil::Process process;
        process.name = "proc";
        process.path = "/proc/self/exe";
        process.detail = entry.detail;
        fake.Add(entry.pid, process);
    }
}

TEST_F(ConflictCheckTest, ConflictingSoftwareIsFoundWhateverTheLetterCase)
{
    zyn::test::CSleepRecorder sleeps;
    for (const SoftwareCase& softwareCase : kSoftwareCases) {
        SCOPED_TRACE(softwareCase.name);
        sgtest::ScopedFakeProcessUtil fake;
        AddProcesses(fake.Fake(), softwareCase.processes);
        zyn::CLogCapture capture;

        EXPECT_EQ(IsContainBlackSoftware(), softwareCase.expect);

        const std::string logged = softwareCase.expectLogged;
        EXPECT_EQ(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kBlackProcessLog + logged),
                  !logged.empty());
    }
}

// The scan pauses 10 ms before the 1st to 255th process it examines, the 512th to 767th and
// so on, and stops at the first conflicting process.
TEST_F(ConflictCheckTest, ScanPausesBeforeEachProcessOfAlternateStretchesOf256)
{
    const struct {
        int processes;
        int conflictingAt;  // 0: none
        std::size_t expectPauses;
    } cases[] = {
        {0, 0, 0},      {1, 0, 1},       {255, 0, 255},   {256, 0, 255},
        {511, 0, 255},  {512, 0, 256},   {600, 0, 344},   {768, 0, 511},
        {1100, 0, 588}, {600, 300, 255}, {600, 520, 264},
    };
    for (const auto& scanCase : cases) {
        SCOPED_TRACE(std::to_string(scanCase.processes) + " processes, conflict at " +
                     std::to_string(scanCase.conflictingAt));
        sgtest::ScopedFakeProcessUtil fake;
        for (int index = 1; index <= scanCase.processes; ++index) {
            const char* detail = index == scanCase.conflictingAt ? "/opt/falcon" : "/bin/sh";
            AddProcesses(fake.Fake(), {{index * 3, detail}});
        }
        zyn::test::CSleepRecorder sleeps;

        EXPECT_EQ(IsContainBlackSoftware(), scanCase.conflictingAt == 0 ? "" : "/opt/falcon");

        EXPECT_EQ(sleeps.CountOf(zyn::test::SleepCall::MILLISECONDS, kScanPause),
                  scanCase.expectPauses);
        EXPECT_EQ(sleeps.Calls().size(), scanCase.expectPauses);
    }
}

}  // namespace
