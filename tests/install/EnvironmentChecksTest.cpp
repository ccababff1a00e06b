#include "install/EnvironmentChecks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "StringUtil.h"
#include "common/ChildProcess.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"
#include "common/OtherUser.h"
#include "common/RealChildProcesses.h"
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
    const char* path;
    const char* cmdLine;
    // Real and effective user; kRoot for both unless a case says otherwise.
    unsigned int realUid;
    unsigned int effectiveUid;
};

constexpr unsigned int kRoot = 0;

ProcessEntry ByRoot(int pid, const char* path, const char* cmdLine = "")
{
    return ProcessEntry{pid, path, cmdLine, kRoot, kRoot};
}

ProcessEntry ByUser(int pid, const char* path, unsigned int realUid, unsigned int effectiveUid)
{
    return ProcessEntry{pid, path, "", realUid, effectiveUid};
}

struct SoftwareCase {
    const char* name;
    std::vector<ProcessEntry> processes;
    // What the check returns, the lowered text of the process; "" when none counts.
    const char* expect;
    const char* expectLogged;
};

// A product is known by its executable path and the user running it; the text it is reported
// with is the host's, executable path and command line.
std::vector<SoftwareCase> SoftwareCases()
{
    const unsigned int other = sgtest::UnusedUid();
    return {
        {"no conflicting process",
         {ByRoot(1, "/usr/lib/systemd/systemd", "/usr/lib/systemd/systemd --system"),
          ByRoot(812, "/usr/sbin/sshd", "/usr/sbin/sshd -D")},
         "",
         ""},
        {"capital letters, reported in lower case",
         {ByRoot(1, "/usr/lib/systemd/systemd"),
          ByRoot(950, "/opt/CrowdStrike/FALCON-sensor", "FALCON-sensor --daemon")},
         "/opt/crowdstrike/falcon-sensor falcon-sensor --daemon",
         "/opt/CrowdStrike/FALCON-sensor FALCON-sensor --daemon"},
        {"word only in the command line", {ByRoot(77, "/usr/bin/sleep", "falcon 12")}, "", ""},
        {"word only in a script's name",
         {ByRoot(78, "/usr/bin/python3", "/usr/bin/python3 /srv/peregrine_falconry.py")},
         "",
         ""},
        {"lowest process id first",
         {ByRoot(4000, "/opt/falcon/b"), ByRoot(30, "/opt/falcon/a")},
         "/opt/falcon/a",
         "/opt/falcon/a"},
        {"word split by a blank", {ByRoot(5, "/opt/fal con")}, "", ""},
        {"another user's program", {ByUser(60, "/home/eve/falcon", other, other)}, "", ""},
        {"another user's set-user-ID program",
         {ByUser(61, "/home/eve/falcon", other, kRoot)},
         "",
         ""},
        {"root's program run under another user's id",
         {ByUser(62, "/opt/falcon/sensor", kRoot, other)},
         "",
         ""},
        {"another user's first, root's after",
         {ByUser(63, "/home/eve/falcon", other, other), ByRoot(64, "/opt/falcon/sensor")},
         "/opt/falcon/sensor",
         "/opt/falcon/sensor"},
    };
}

// Each process's executable and command line are stated whole, so the case decides what the
// check sees.
void AddProcesses(sgtest::FakeProcessUtil& fake, const std::vector<ProcessEntry>& processes)
{
    for (const ProcessEntry& entry : processes) {
        sgtest::FakeProcessUtil::Process process;
        process.name = "proc";
        process.path = entry.path;
        process.cmdLine = entry.cmdLine;
        process.realUid = entry.realUid;
        process.effectiveUid = entry.effectiveUid;
        fake.Add(entry.pid, process);
    }
}

TEST_F(ConflictCheckTest, ConflictingSoftwareIsFoundByProgramAndUserWhateverTheLetterCase)
{
    zyn::test::CSleepRecorder sleeps;
    for (const SoftwareCase& softwareCase : SoftwareCases()) {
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

// An agent that does not run as root also trusts its own user, and nobody else but root.
TEST_F(ConflictCheckTest, AnAgentOfAnotherUserTrustsRootAndItself)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    const unsigned int agent = sgtest::UnusedUid();
    const unsigned int stranger = agent + 1;
    const SoftwareCase cases[] = {
        {"its own user's program",
         {ByUser(70, "/opt/falcon/a", agent, agent)},
         "/opt/falcon/a",
         "/opt/falcon/a"},
        {"root's program", {ByRoot(71, "/opt/falcon/b")}, "/opt/falcon/b", "/opt/falcon/b"},
        {"a stranger's program", {ByUser(72, "/opt/falcon/c", stranger, stranger)}, "", ""},
    };
    sgtest::ExpectPassesInChild([&cases, agent] {
        ASSERT_TRUE(sgtest::BecomeUser(agent));
        for (const SoftwareCase& softwareCase : cases) {
            SCOPED_TRACE(softwareCase.name);
            sgtest::ScopedFakeProcessUtil fake;
            AddProcesses(fake.Fake(), softwareCase.processes);
            zyn::test::CSleepRecorder sleeps;
            EXPECT_EQ(IsContainBlackSoftware(), softwareCase.expect);
        }
    });
}

// A real copy of sleep at a product's path, under a fresh directory.
class RealProduct {
public:
    RealProduct() : m_path(m_dir / "opt/CrowdStrike/falcon-sensor")
    {
        sgtest::MakeDirs(m_dir / "opt/CrowdStrike");
        std::filesystem::copy_file("/bin/sleep", m_path);
    }

    const std::string& Path() const { return m_path; }

private:
    sgtest::TempDir m_dir;
    std::string m_path;
};

// Real processes of an unused uid: a command line or a program named after a product changes
// nothing, and neither process is touched.
TEST_F(ConflictCheckTest, RealProcessesOfAnotherUserNamedAfterAProductCountForNothing)
{
    if (!sgtest::CanActAsOtherUser()) {
        GTEST_SKIP() << sgtest::kNeedsRootForOtherUser;
    }
    const RealProduct product;
    sgtest::OpenPathToOthers(product.Path());
    sgtest::RealChildProcesses children;
    zyn::test::CSleepRecorder sleeps;
    const uid_t other = sgtest::UnusedUid();
    const pid_t named = children.StartAs(other, "/bin/sleep", {"falcon", "30"});
    const pid_t program = children.StartAs(other, product.Path(), {product.Path().c_str(), "30"});

    EXPECT_EQ(IsContainBlackSoftware(), "");
    EXPECT_TRUE(children.IsAlive(named));
    EXPECT_TRUE(children.IsAlive(program));
}

// The product run by root (the agent's own user, when the tests do not run as root) is found
// and reported with its lowered text; a command line of that user alone is not.
TEST_F(ConflictCheckTest, RealProductOfTheAgentsUserIsFound)
{
    const RealProduct product;
    sgtest::RealChildProcesses children;
    zyn::test::CSleepRecorder sleeps;
    const pid_t named = children.StartAs(geteuid(), "/bin/sleep", {"falcon", "30"});
    EXPECT_EQ(IsContainBlackSoftware(), "");

    const pid_t sensor = children.StartAs(geteuid(), product.Path(), {"FALCON-sensor", "30"});
    std::string lowered;
    zyn::CStringUtil::ToLower(
        std::filesystem::canonical(product.Path()).string() + " FALCON-sensor 30", lowered);
    EXPECT_EQ(IsContainBlackSoftware(), lowered);
    EXPECT_TRUE(children.IsAlive(sensor));
    EXPECT_TRUE(children.IsAlive(named));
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
            AddProcesses(fake.Fake(), {ByRoot(index * 3, detail)});
        }
        zyn::test::CSleepRecorder sleeps;

        EXPECT_EQ(IsContainBlackSoftware(), scanCase.conflictingAt == 0 ? "" : "/opt/falcon");

        EXPECT_EQ(sleeps.CountOf(zyn::test::SleepCall::MILLISECONDS, kScanPause),
                  scanCase.expectPauses);
        EXPECT_EQ(sleeps.Calls().size(), scanCase.expectPauses);
    }
}

}  // namespace
