/*
 * Checks the helper functions around the self-guard driver: the service protection flag, the
 * driver's install paths, the file that records its owner, the search for conflicting drivers and
 * software, and the recorded version. The functions get their input from process-wide objects, so
 * the fixtures replace these (the agent's paths, the uname call, the system root, the process list
 * and the back-ends) and undo the change afterwards. A test sets its surroundings first, then
 * calls the function, then compares the result with the files, the log or the recorded sleeps.
 * Tables hold the cases, and most loops build fresh surroundings for each of them.
 */
#include "SelfGuardUtil/SelfGuardUtil.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "kernel/DriverSecGuard.h"
#include "module/SelfGuardState.h"
#include "module/Singleton.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";
constexpr char kFlagFile[] = "sp";
constexpr char kFlagSetLog[] = "sp flag is set";
constexpr char kNoSystemLog[] = "get os info or kernel release fail";
constexpr char kBlackProcessLog[] = "find black process ";

constexpr char kRelease[] = "5.10.134-13.x86_64";
constexpr char kInstallDir[] = "Quorvane";
constexpr char kOwnerFile[] = "Quorvane/driver_owner.txt";
constexpr char kOldDriverProgram[] = "Quorvane/Quorvane";
constexpr char kExecutable[] = "/opt/ostrum/bin/Braxell";
// An owner file of exactly this size is still taken; one byte more makes it unusable.
constexpr std::size_t kOwnerSizeLimit = 4096;

constexpr char kRecordedVersion[] = "00_11";
constexpr char kEarlierVersion[] = "earlier";
constexpr char kModulesFile[] = "/proc/modules";
constexpr unsigned long kScanPause = 10;

// The host's path object for one test: created when the host has not made one, and put back
// as it was afterwards.
class ScopedAgentPaths {
public:
    // Whether an instance exists has to be noted before the body creates one, because the
    // destructor removes the object only if it was made here.
    ScopedAgentPaths() : m_bCreated(CSingleton<zyn::COstrumPathInfo>::GetInstance() == nullptr)
    {
        if (m_bCreated) {
            CSingleton<zyn::COstrumPathInfo>::NewInstance();
        }
        m_pPaths = CSingleton<zyn::COstrumPathInfo>::GetInstance();
        // Both paths are saved even though a fixture changes just one of them, so the destructor
        // can restore them without knowing which.
        m_strOldRoot = m_pPaths->GetOstrumRootPath();
        m_strOldClient = m_pPaths->GetOstrumClientPath();
    }

    ~ScopedAgentPaths()
    {
        // The paths are written back before the object may be removed; when the host owns the
        // object, this is all that has to be undone.
        m_pPaths->SetOstrumRootPath(m_strOldRoot);
        m_pPaths->SetOstrumClientPath(m_strOldClient);
        if (m_bCreated) {
            CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
        }
    }

    ScopedAgentPaths(const ScopedAgentPaths&) = delete;
    ScopedAgentPaths& operator=(const ScopedAgentPaths&) = delete;

    zyn::COstrumPathInfo* operator->() const { return m_pPaths; }

private:
    bool m_bCreated;
    zyn::COstrumPathInfo* m_pPaths = nullptr;
    std::string m_strOldRoot;
    std::string m_strOldClient;
};

// ---- Service protection flag file ------------------------------------------------------------

// The agent's client directory is a fresh temporary directory for each test.
class ServiceProtectFlagTest : public ::testing::Test {
protected:
    // The tests in this group that loop over cases point the path at a directory of their own;
    // m_paths restores the host's value at the end either way.
    void SetUp() override { m_paths->SetOstrumClientPath(m_clientDir.Path()); }

    std::string FlagPath() const { return m_clientDir / kFlagFile; }

    ScopedAgentPaths m_paths;
    sgtest::TempDir m_clientDir;
};

enum class Entry { MISSING, FILE, DIRECTORY };

// Puts a file with `content`, a directory or nothing at `path`.
void MakeEntry(const std::string& path, Entry entry, const std::string& content)
{
    if (entry == Entry::FILE) {
        sgtest::WriteFile(path, content);
    } else if (entry == Entry::DIRECTORY) {
        sgtest::MakeDirs(path);
    }
}

struct FlagCase {
    const char* name;
    Entry entry;
    const char* content;
    bool expectSet;
};

// The content has to be the single character "1" with nothing around it; the text is not trimmed,
// so "1\n" does not count.
const FlagCase kFlagCases[] = {
    {"exactly one", Entry::FILE, "1", true},
    {"one and newline", Entry::FILE, "1\n", false},
    {"blank before one", Entry::FILE, " 1", false},
    {"eleven", Entry::FILE, "11", false},
    {"zero", Entry::FILE, "0", false},
    {"empty file", Entry::FILE, "", false},
    {"missing", Entry::MISSING, "", false},
    {"directory in its place", Entry::DIRECTORY, "", false},
};

TEST_F(ServiceProtectFlagTest, FlagFileDecidesAndSetFlagIsLogged)
{
    for (const FlagCase& flagCase : kFlagCases) {
        SCOPED_TRACE(flagCase.name);
        // A fresh directory for each case keeps the flag file of the case before from being seen.
        sgtest::TempDir clientDir;
        m_paths->SetOstrumClientPath(clientDir.Path());
        MakeEntry(clientDir / kFlagFile, flagCase.entry, flagCase.content);

        zyn::CLogCapture capture;
        // Both functions have to give the same answer, and the log line appears exactly when the
        // flag is set.
        EXPECT_EQ(IsSetServiceProtectFlag(), flagCase.expectSet);
        EXPECT_EQ(IsDisableServiceProtect(), flagCase.expectSet);
        EXPECT_EQ(capture.HasLine(kLogSource, zyn::ZYN_LOG_INFO, kFlagSetLog), flagCase.expectSet);
    }
}

// Nothing is cached: a changed file changes the answer on the next call.
TEST_F(ServiceProtectFlagTest, FlagFileIsReadOnEveryCall)
{
    sgtest::WriteFile(FlagPath(), "1");
    EXPECT_TRUE(IsDisableServiceProtect());
    sgtest::WriteFile(FlagPath(), "0");
    EXPECT_FALSE(IsDisableServiceProtect());
    sgtest::WriteFile(FlagPath(), "1");
    EXPECT_TRUE(IsSetServiceProtectFlag());
}

TEST_F(ServiceProtectFlagTest, DisableServiceProtectSucceedsAndChangesNothing)
{
    const SELF_GUARD_STATE state = GetSelfGuardState();
    const bool on = GetSelfGuardSwitch();
    const bool oldRemoved = OldQuorvaneIsUninstall();
    const bool force = IsForceToUninstall();

    // The second call shows that repeating it gives the same result.
    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(DisableServiceProtect());
    }

    EXPECT_EQ(GetSelfGuardState(), state);
    EXPECT_EQ(GetSelfGuardSwitch(), on);
    EXPECT_EQ(OldQuorvaneIsUninstall(), oldRemoved);
    EXPECT_EQ(IsForceToUninstall(), force);
    EXPECT_FALSE(IsServiceProtectDisabled());
    // The client directory started without a flag file, so this shows that the call did not leave
    // one that sets the flag.
    EXPECT_FALSE(IsDisableServiceProtect());
}

// ---- Install paths ---------------------------------------------------------------------------

// What uname reports to the module; the seam takes a plain function, so it reads these.
std::string s_strRelease;
bool s_bUnameOk = true;
int FakeUname(struct utsname* name)
{
    // Fails before the buffer is touched, so a caller that ignored the result would find no
    // release text from here.
    if (!s_bUnameOk) {
        return -1;
    }
    // Clears the fields the fake does not set, and supplies the terminator after a release that
    // fills its field.
    std::memset(name, 0, sizeof(*name));
    std::strncpy(name->release, s_strRelease.c_str(), sizeof(name->release) - 1);
    return 0;
}

// A fresh agent root, and the distribution and kernel release the test states.
class InstallPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A test that calls nothing else gets a complete system from here: its own root, "ubuntu"
        // and a release that can be read.
        m_paths->SetOstrumRootPath(m_root.Path());
        KernelCalls calls = GetKernelCalls();
        calls.pfnUname = FakeUname;
        m_previousCalls = SetKernelCalls(calls);
        SetSystem("ubuntu", true, kRelease, true);
    }

    void TearDown() override
    {
        // The table is restored whole, as SetKernelCalls returned it, so calls other than uname
        // come back unchanged too.
        SetKernelCalls(m_previousCalls);
        zyn::test::ResetAll();
    }

    static void SetSystem(const std::string& osName, bool osOk, const std::string& release,
                          bool unameOk)
    {
        // The distribution's version is the same for each case, since it appears in none of the
        // expected paths.
        zyn::test::SetOSInfo(osName, "22.04", osOk);
        s_strRelease = release;
        s_bUnameOk = unameOk;
    }

    ScopedAgentPaths m_paths;
    sgtest::TempDir m_root;
    KernelCalls m_previousCalls{};
};

// expectName is the name after the call, because the function may rewrite its argument:
// "centos_stream" is accepted and becomes "centos", while a rejected name such as "CentOS" stays
// as it was.
struct SupportOSCase {
    const char* name;
    bool expectMain;
    const char* expectName;
};

const SupportOSCase kSupportOSCases[] = {
    {"centos", true, "centos"},
    {"ubuntu", true, "ubuntu"},
    {"nimbolinux", true, "nimbolinux"},
    {"anolis", true, "anolis"},
    {"rhel", true, "rhel"},
    {"centos_stream", true, "centos"},
    {"rocky_linux", true, "rocky_linux"},
    {"almalinux", true, "almalinux"},
    {"debian", true, "debian"},
    {"CentOS", false, "CentOS"},
    {"Centos_Stream", false, "Centos_Stream"},
    {"fedora", false, "fedora"},
    {"rocky", false, "rocky"},
    {"ubuntu ", false, "ubuntu "},
    {"", false, ""},
};

TEST_F(InstallPathTest, MainDistributionsAreExactNamesAndCentosStreamUsesCentos)
{
    for (const SupportOSCase& osCase : kSupportOSCases) {
        SCOPED_TRACE(osCase.name);
        // The function takes the name by reference, so it gets a copy and the table stays
        // unchanged.
        std::string name = osCase.name;
        EXPECT_EQ(IsMainSupportOS(name), osCase.expectMain);
        EXPECT_EQ(name, osCase.expectName);
    }
}

struct SubPathCase {
    const char* name;
    const char* osName;
    bool osOk;
    const char* release;
    bool unameOk;
    bool useOtherDir;
    const char* expect;
};

// The expected form is kernel, then the distribution's directory, then Quorvane.ko. with the full
// release. An unlisted distribution goes to "other", as does a listed one when useOtherDir is set.
// If the distribution or the release is unknown the result is empty and not a partial path.
const SubPathCase kSubPathCases[] = {
    {"main distribution", "ubuntu", true, kRelease, true, false,
     "kernel/ubuntu/Quorvane.ko.5.10.134-13.x86_64"},
    {"last listed distribution", "debian", true, "6.1.0-21-amd64", true, false,
     "kernel/debian/Quorvane.ko.6.1.0-21-amd64"},
    {"centos stream", "centos_stream", true, "4.18.0-553.el8.x86_64", true, false,
     "kernel/centos/Quorvane.ko.4.18.0-553.el8.x86_64"},
    {"other directory asked for", "ubuntu", true, kRelease, true, true,
     "kernel/other/Quorvane.ko.5.10.134-13.x86_64"},
    {"letter case differs", "Ubuntu", true, kRelease, true, false,
     "kernel/other/Quorvane.ko.5.10.134-13.x86_64"},
    {"other distribution", "fedora", true, "6.8.5-301.fc40.x86_64", true, false,
     "kernel/other/Quorvane.ko.6.8.5-301.fc40.x86_64"},
    {"no os information", "ubuntu", false, kRelease, true, false, ""},
    {"uname fails", "ubuntu", true, kRelease, false, false, ""},
    {"empty release", "ubuntu", true, "", true, false, ""},
};

TEST_F(InstallPathTest, KoSubPathFollowsDistributionAndRelease)
{
    for (const SubPathCase& pathCase : kSubPathCases) {
        SCOPED_TRACE(pathCase.name);
        // The five inputs of a case go in through three ways: the host's system information, the
        // fake uname and the function's argument.
        SetSystem(pathCase.osName, pathCase.osOk, pathCase.release, pathCase.unameOk);
        EXPECT_EQ(GetKoSubPath(pathCase.useOtherDir), pathCase.expect);
    }
}

TEST_F(InstallPathTest, DriverPathIsInTheInstallDirectoryOfTheCurrentRoot)
{
    EXPECT_EQ(GetSelfGuardInstallDir(), m_root / kInstallDir);
    EXPECT_EQ(GetDriverPath(), m_root / "Quorvane/kernel/ubuntu/Quorvane.ko.5.10.134-13.x86_64");

    // Built afresh on every call.
    sgtest::TempDir otherRoot;
    // The first root's directory still exists here, so a path kept from the earlier calls would
    // look valid and be noticed only by the comparison.
    m_paths->SetOstrumRootPath(otherRoot.Path());
    SetSystem("almalinux", true, "5.14.0-427.el9.x86_64", true);
    EXPECT_EQ(GetSelfGuardInstallDir(), otherRoot / kInstallDir);
    EXPECT_EQ(GetDriverPath(),
              otherRoot / "Quorvane/kernel/almalinux/Quorvane.ko.5.14.0-427.el9.x86_64");
}

TEST_F(InstallPathTest, UnknownSystemGivesNoDriverPathAndIsLogged)
{
    struct Case {
        const char* name;
        bool osOk;
        bool unameOk;
    };
    // One source of information fails at a time, which shows that either failure is enough to give
    // up the path.
    const Case cases[] = {{"no os information", false, true}, {"no release", true, false}};
    for (const Case& systemCase : cases) {
        SCOPED_TRACE(systemCase.name);
        SetSystem("ubuntu", systemCase.osOk, kRelease, systemCase.unameOk);
        zyn::CLogCapture capture;
        EXPECT_EQ(GetDriverPath(), "");
        EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kNoSystemLog));
    }
}

// Without the agent's root nothing may point at "/Quorvane", which removal would delete.
TEST_F(InstallPathTest, UnknownAgentRootGivesNoInstallDirectory)
{
    // An empty text stands for an unknown root. Joining it with the install directory's name would
    // give a path right under "/".
    m_paths->SetOstrumRootPath("");
    EXPECT_EQ(GetSelfGuardInstallDir(), "");
    EXPECT_EQ(GetDriverPath(), "");
    EXPECT_EQ(GetDriverOwnerFilePath(), "");
    EXPECT_EQ(GetSelfGuardDriverOwnerPath(), "");
}

// ---- Driver owner file -----------------------------------------------------------------------

// Each case takes a fresh agent root; the agent's executable is kExecutable.
class DriverOwnerTest : public ::testing::Test {
protected:
    void SetUp() override { zyn::test::SetApplicationFilePath(kExecutable); }

    void TearDown() override { zyn::test::ResetAll(); }

    // A fresh root whose install directory is `installDir` and whose owner file is `owner`.
    std::string UseFreshRoot(Entry installDir, Entry owner, const std::string& content)
    {
        // The new directory is created before the old one is released by the assignment, so two
        // cases in a row cannot share a path.
        m_pRoot = std::make_unique<sgtest::TempDir>();
        m_paths->SetOstrumRootPath(m_pRoot->Path());
        MakeEntry(*m_pRoot / kInstallDir, installDir, "");
        // The owner file lies inside the install directory, so it can be made only where that is a
        // real directory; otherwise the owner argument is passed over.
        if (installDir == Entry::DIRECTORY) {
            MakeEntry(*m_pRoot / kOwnerFile, owner, content);
        }
        return m_pRoot->Path();
    }

    ScopedAgentPaths m_paths;
    std::unique_ptr<sgtest::TempDir> m_pRoot;
};

TEST_F(DriverOwnerTest, OwnerFilePathNeedsTheInstallDirectory)
{
    const struct {
        const char* name;
        Entry installDir;
        bool expectPath;
    } cases[] = {
        {"no install directory", Entry::MISSING, false},
        {"a file in its place", Entry::FILE, false},
        {"install directory", Entry::DIRECTORY, true},
    };
    for (const auto& ownerCase : cases) {
        SCOPED_TRACE(ownerCase.name);
        const std::string root = UseFreshRoot(ownerCase.installDir, Entry::MISSING, "");
        // The file itself is missing in all three cases: the path depends on the install directory
        // and not on whether the file exists.
        EXPECT_EQ(GetDriverOwnerFilePath(), ownerCase.expectPath ? root + "/" + kOwnerFile : "");
    }
}

// What a read is expected to give: an empty text, the path of the old driver's program under the
// root, or the file's bytes as they are.
enum class Owner { NONE, OLD_PROGRAM, CONTENT };

struct OwnerReadCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    std::string content;
    Owner expect;
};

// Without an install directory there is no owner. With one, a missing, oversized or non-regular
// owner file stands for the old driver's program, so 4096 bytes come back as they are while 4097
// give root/Quorvane/Quorvane. An empty file still counts as content and gives an empty owner.
const OwnerReadCase kOwnerReadCases[] = {
    {"no install directory", Entry::MISSING, Entry::MISSING, "", Owner::NONE},
    {"no owner file", Entry::DIRECTORY, Entry::MISSING, "", Owner::OLD_PROGRAM},
    {"directory in its place", Entry::DIRECTORY, Entry::DIRECTORY, "", Owner::OLD_PROGRAM},
    {"empty owner file", Entry::DIRECTORY, Entry::FILE, "", Owner::CONTENT},
    {"not trimmed", Entry::DIRECTORY, Entry::FILE, " /usr/bin/Quorvane\n", Owner::CONTENT},
    {"file that does not exist", Entry::DIRECTORY, Entry::FILE, "/nowhere/x", Owner::CONTENT},
    {"at the size limit", Entry::DIRECTORY, Entry::FILE, std::string(kOwnerSizeLimit, 'p'),
     Owner::CONTENT},
    // A cut text would name some other program.
    {"over the size limit", Entry::DIRECTORY, Entry::FILE, std::string(kOwnerSizeLimit + 1, 'p'),
     Owner::OLD_PROGRAM},
};

std::string ExpectedOwner(const OwnerReadCase& ownerCase, const std::string& root)
{
    // The old program's path contains the case's temporary root, so it is put together here and
    // cannot stand in the table. CONTENT leaves the switch and returns the text below, untrimmed.
    switch (ownerCase.expect) {
        case Owner::NONE:
            return std::string();
        case Owner::OLD_PROGRAM:
            return root + "/" + kOldDriverProgram;
        case Owner::CONTENT:
            break;
    }
    return ownerCase.content;
}

TEST_F(DriverOwnerTest, OwnerIsTheFileContentOrTheOldDriverProgram)
{
    for (const OwnerReadCase& ownerCase : kOwnerReadCases) {
        SCOPED_TRACE(ownerCase.name);
        const std::string root =
            UseFreshRoot(ownerCase.installDir, ownerCase.ownerFile, ownerCase.content);
        EXPECT_EQ(GetSelfGuardDriverOwnerPath(), ExpectedOwner(ownerCase, root));
    }
}

// expectResult and expectWritten are separate because a call may succeed without writing: when the
// file already names this executable, the result is true and the file stays untouched.
struct OwnerWriteCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    const char* content;
    const char* executable;
    bool expectResult;
    bool expectWritten;
};

// The comparison with the present owner is exact: the same path with a line feed at its end counts
// as another owner and is replaced.
const OwnerWriteCase kOwnerWriteCases[] = {
    {"no install directory", Entry::MISSING, Entry::MISSING, "", kExecutable, false, false},
    {"no owner file", Entry::DIRECTORY, Entry::MISSING, "", kExecutable, true, true},
    {"other owner", Entry::DIRECTORY, Entry::FILE, "/usr/local/Quorvane/Quorvane", kExecutable,
     true, true},
    {"owner with a line feed", Entry::DIRECTORY, Entry::FILE, "/opt/ostrum/bin/Braxell\n",
     kExecutable, true, true},
    {"already this executable", Entry::DIRECTORY, Entry::FILE, kExecutable, kExecutable, true,
     false},
    {"directory in its place", Entry::DIRECTORY, Entry::DIRECTORY, "", kExecutable, false, false},
};

TEST_F(DriverOwnerTest, WriteRecordsThisExecutableUnlessItIsTheOwner)
{
    // Lies a year back so that a rewrite shows in the file's time even if it writes the same
    // bytes.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const OwnerWriteCase& ownerCase : kOwnerWriteCases) {
        SCOPED_TRACE(ownerCase.name);
        const std::string root =
            UseFreshRoot(ownerCase.installDir, ownerCase.ownerFile, ownerCase.content);
        const std::string ownerFile = root + "/" + kOwnerFile;
        const bool hadFile = ownerCase.ownerFile == Entry::FILE;
        if (hadFile) {
            // Has to come after the file was created, since writing it sets the time to now.
            fs::last_write_time(ownerFile, longAgo);
        }
        zyn::test::SetApplicationFilePath(ownerCase.executable);

        EXPECT_EQ(WriteSelfGuardDriverOwnerPath(), ownerCase.expectResult);

        if (ownerCase.expectWritten) {
            EXPECT_EQ(sgtest::ReadFile(ownerFile), ownerCase.executable);
            // Reading the owner back through the module shows that what is written is also what a
            // later read accepts.
            EXPECT_EQ(GetSelfGuardDriverOwnerPath(), ownerCase.executable);
        } else if (hadFile) {
            EXPECT_EQ(sgtest::ReadFile(ownerFile), ownerCase.content);
            // Equal content alone would not tell an untouched file from one rewritten with the
            // same text; the old time does.
            EXPECT_EQ(fs::last_write_time(ownerFile), longAgo);
        } else if (ownerCase.ownerFile == Entry::MISSING) {
            EXPECT_FALSE(sgtest::Exists(ownerFile));
        }
    }
}

struct OwnerRemoveCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    bool expectLeft;
};

// The aim is that no owner file is left, so a missing file or install directory counts as success.
// A directory in its place is not removed, and the call still returns true.
const OwnerRemoveCase kOwnerRemoveCases[] = {
    {"owner file", Entry::DIRECTORY, Entry::FILE, false},
    {"no owner file", Entry::DIRECTORY, Entry::MISSING, false},
    {"no install directory", Entry::MISSING, Entry::MISSING, false},
    {"directory in its place is left", Entry::DIRECTORY, Entry::DIRECTORY, true},
};

TEST_F(DriverOwnerTest, RemoveTakesOnlyARegularOwnerFileAndSucceedsWithoutOne)
{
    for (const OwnerRemoveCase& ownerCase : kOwnerRemoveCases) {
        SCOPED_TRACE(ownerCase.name);
        const std::string root =
            UseFreshRoot(ownerCase.installDir, ownerCase.ownerFile, kExecutable);
        EXPECT_TRUE(RemoveSelfGuardDriverOwnerFile());
        EXPECT_EQ(sgtest::Exists(root + "/" + kOwnerFile), ownerCase.expectLeft);
    }
}

TEST_F(DriverOwnerTest, FailedRemovalIsReported)
{
    // Root is not held back by the directory's mode, so the removal could not be made to fail this
    // way.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root removes files from a read-only directory";
    }
    const std::string root = UseFreshRoot(Entry::DIRECTORY, Entry::FILE, kExecutable);
    // Deleting a file needs write permission on its directory, not on the file. The execute bit
    // stays so that the check below can still look inside.
    fs::permissions(root + "/" + kInstallDir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(RemoveSelfGuardDriverOwnerFile());
    EXPECT_TRUE(sgtest::Exists(root + "/" + kOwnerFile));
    // Gives the write permission back so that the temporary directory can be removed. The checks
    // above use EXPECT, so a failure there does not skip this line.
    fs::permissions(root + "/" + kInstallDir, fs::perms::owner_all);
}

// ---- Conflicting drivers and software --------------------------------------------------------

std::string ModuleLine(const std::string& name)
{
    // Has the form of a line in /proc/modules: name, size, use count, dependent modules, state and
    // address. The cases differ in the name alone.
    return name + " 16384 0 - Live 0xffffffffc0a00000\n";
}

// The kernel-module back-end, over a system root of each case's own.
class ConflictCheckTest : public ::testing::Test {
protected:
    // A missing back-end would make the results below meaningless, so the test ends here if there
    // is none.
    void SetUp() override { ASSERT_NE(GetDriverSecGuard(), nullptr); }

    void TearDown() override
    {
        RemoveDriverSecGuard();
        zyn::test::ResetAll();
    }
};

TEST_F(ConflictCheckTest, FirstListedConflictingModuleIsNamed)
{
    // Names have to match whole and in their exact letter case. With both modules loaded the
    // answer is "esmfile" although "drovix" comes first in the file, so the order of the check's
    // own list decides.
    const struct {
        const char* name;
        bool writeModules;
        std::string modules;
        const char* expect;
    } cases[] = {
        {"no proc/modules", false, "", ""},
        {"none of them", true, ModuleLine("ext4") + ModuleLine("Quorvane"), ""},
        {"drovix", true, ModuleLine("ext4") + ModuleLine("drovix"), "drovix"},
        {"esmfile", true, ModuleLine("esmfile"), "esmfile"},
        {"both, drovix listed first", true, ModuleLine("drovix") + ModuleLine("esmfile"),
         "esmfile"},
        {"names only alike", true, ModuleLine("esmfile2") + ModuleLine("Drovix"), ""},
    };
    for (const auto& moduleCase : cases) {
        SCOPED_TRACE(moduleCase.name);
        sgtest::HostRoot host;
        // Without this file the check has nothing to read, and the expected answer is the same as
        // for no conflict.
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

// The two expected texts differ in letter case: the function returns the command line in lower
// case, while the log keeps it as the process shows it. Both are empty when nothing conflicts.
struct SoftwareCase {
    const char* name;
    std::vector<ProcessEntry> processes;
    const char* expect;
    const char* expectLogged;
};

// The word may stand anywhere in the command line, even inside a longer word, but a blank within
// it prevents the match. With processes 4000 and 30 both matching, 30 is reported although it is
// added second.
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
        // Name and path are the same for each process, so the detail text is what tells the cases
        // apart.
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
        // Installed for one case at a time, so processes from the case before are not in the list.
        sgtest::ScopedFakeProcessUtil fake;
        AddProcesses(fake.Fake(), softwareCase.processes);
        zyn::CLogCapture capture;

        EXPECT_EQ(IsContainBlackSoftware(), softwareCase.expect);

        const std::string logged = softwareCase.expectLogged;
        // With nothing to be found the text looked for is just the fixed start of the line, so
        // this also checks that no process was reported.
        EXPECT_EQ(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kBlackProcessLog + logged),
                  !logged.empty());
    }
}

// The scan pauses 10 ms before the 1st to 255th process it examines, the 512th to 767th and
// so on, and stops at the first conflicting process.
TEST_F(ConflictCheckTest, ScanPausesBeforeEachProcessOfAlternateStretchesOf256)
{
    // The first stretch has 255 pauses and not 256 because counting starts at 1. For 600 processes
    // that makes 255, none from 256 to 511, and 89 from 512 to 600, together 344. With a conflict
    // at 520 the last stretch ends there after 9 pauses, which gives 264.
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
            // Ids go up in steps of three, so the process examined as number 300 has id 900. A
            // pause rule that went by the id and not by the count would give other numbers.
            AddProcesses(fake.Fake(), {{index * 3, detail}});
        }
        // A new recorder for each case starts its count at zero.
        zyn::test::CSleepRecorder sleeps;

        EXPECT_EQ(IsContainBlackSoftware(), scanCase.conflictingAt == 0 ? "" : "/opt/falcon");

        EXPECT_EQ(sleeps.CountOf(zyn::test::SleepCall::MILLISECONDS, kScanPause),
                  scanCase.expectPauses);
        // The total equals the number of 10 ms pauses, so the scan makes no sleep of another
        // length.
        EXPECT_EQ(sleeps.Calls().size(), scanCase.expectPauses);
    }
}

// ---- Protection version ----------------------------------------------------------------------

// An eBPF back-end whose loader runs or not as the test says.
class CStubEbpfMgr : public CSecGuardEbpfMgr {
public:
    explicit CStubEbpfMgr(bool running) : m_bRunning(running) {}

    bool IsLoaderRunning() override
    {
        // The count lets a test see whether the loader was consulted at all, which the answer
        // alone would not show.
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
    // Nothing further is called to register the object, so constructing it has to be enough. The
    // pointer is not deleted here; the destructor leaves the end of the object to CSingleton.
    explicit ScopedStubEbpfMgr(bool running) : m_pMgr(new CStubEbpfMgr(running)) {}
    ~ScopedStubEbpfMgr() { CSingleton<CSecGuardEbpfMgr>::RemoveInstance(); }

    ScopedStubEbpfMgr(const ScopedStubEbpfMgr&) = delete;
    ScopedStubEbpfMgr& operator=(const ScopedStubEbpfMgr&) = delete;

    // Gives read access to the stub, so that a test can ask for its count.
    const CStubEbpfMgr* operator->() const { return m_pMgr; }

private:
    CStubEbpfMgr* m_pMgr;
};

// NONE means that no back-end is registered at all; STOPPED means that there is one whose loader
// does not run.
enum class Ebpf { NONE, STOPPED, RUNNING };

struct VersionCase {
    const char* name;
    bool moduleLoaded;
    Ebpf ebpf;
    bool expectRecorded;
    int expectLoaderAsked;
};

// A loaded kernel module settles the question, so the loader is not asked. Without the module it
// is asked once, provided that a back-end exists. If neither runs, the earlier version has to
// stay.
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
        // The host is expected to have no configuration yet, so the one made next is the test's
        // own and TearDown can remove it.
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
        // The module list always holds an unrelated module, so the check has to find the driver by
        // name and not by the file having content.
        const std::string driverLine = versionCase.moduleLoaded ? ModuleLine("Quorvane") : "";
        host.WriteFile(kModulesFile, ModuleLine("ext4") + driverLine);
        // Destroyed at the end of each round, which removes the stub before the next case states
        // its own back-end.
        std::unique_ptr<ScopedStubEbpfMgr> ebpf;
        if (versionCase.ebpf != Ebpf::NONE) {
            ebpf = std::make_unique<ScopedStubEbpfMgr>(versionCase.ebpf == Ebpf::RUNNING);
        }
        // Set again for each case, because a case that records the version leaves "00_11" behind
        // and would hide a missing update in the next one.
        m_pConfig->SetSelfGuardVersion(kEarlierVersion);

        UpdateSelfGuardVersion();

        EXPECT_EQ(m_pConfig->GetSelfGuardVersion(),
                  versionCase.expectRecorded ? kRecordedVersion : kEarlierVersion);
        if (ebpf != nullptr) {
            // The first dereference reaches the scoped holder, whose arrow operator then leads to
            // the stub. With no back-end there is no holder and nothing to count.
            EXPECT_EQ((*ebpf)->Asked(), versionCase.expectLoaderAsked);
        }
    }
}

}  // namespace
