/*
 * Tests how the module's paths are put together from the agent's root, the distribution and the
 * kernel release, and how the driver owner file below that root is read, written and removed. The
 * path tests state the distribution and replace uname in the kernel call table with a fake that
 * reads file-wide variables. The owner tests build a new root for each case and state the agent's
 * executable, which is what a write records. Both fixtures work on real temporary directories and
 * undo their changes to process-wide state in TearDown, so the tests do not depend on their order.
 */
#include "install/InstallPaths.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/KernelCalls.h"
#include "common/Fixture.h"
#include "common/ScopedAgentPaths.h"

namespace {

using sgtest::Entry;

namespace fs = std::filesystem;

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";
constexpr char kNoSystemLog[] = "get os info or kernel release fail";
constexpr char kRelease[] = "5.10.134-13.x86_64";
// This path and the next two are relative to the agent's root.
constexpr char kInstallDir[] = "Quorvane";
constexpr char kOwnerFile[] = "Quorvane/driver_owner.txt";
// The owner reported when the install directory exists but holds no usable owner file.
constexpr char kOldDriverProgram[] = "Quorvane/Quorvane";
constexpr char kExecutable[] = "/opt/ostrum/bin/Braxell";
// Largest owner file still accepted: 4096 bytes are returned as content, 4097 bytes are treated
// like a missing file.
constexpr std::size_t kOwnerSizeLimit = 4096;

// ---- Install paths ---------------------------------------------------------------------------

// What uname reports to the module; the seam takes a plain function, so it reads these.
std::string s_strRelease;
// False makes FakeUname fail whatever the release says, so a failed call and an empty release can
// be tested apart.
bool s_bUnameOk = true;
int FakeUname(struct utsname* name)
{
    if (!s_bUnameOk) {
        return -1;
    }
    // Zeroing first and copying at most one byte less than the field keeps the release terminated
    // at any length, since strncpy adds no terminator to a text it cuts.
    std::memset(name, 0, sizeof(*name));
    std::strncpy(name->release, s_strRelease.c_str(), sizeof(name->release) - 1);
    return 0;
}

// A fresh agent root, and the distribution and kernel release the test states.
class InstallPathTest : public ::testing::Test {
protected:
    // Only the uname entry of the current table is replaced; the other kernel calls stay as they
    // were. SetKernelCalls hands back the former table, which TearDown needs.
    void SetUp() override
    {
        m_paths->SetOstrumRootPath(m_root.Path());
        KernelCalls calls = GetKernelCalls();
        calls.pfnUname = FakeUname;
        m_previousCalls = SetKernelCalls(calls);
        SetSystem("ubuntu", true, kRelease, true);
    }

    void TearDown() override
    {
        SetKernelCalls(m_previousCalls);
        zyn::test::ResetAll();
    }

    // Sets both sources a driver path depends on, each with its own success flag, so that a case
    // can fail one and leave the other good. The version stays "22.04" for every distribution
    // because the expected paths hold only name and release.
    static void SetSystem(const std::string& osName, bool osOk, const std::string& release,
                          bool unameOk)
    {
        zyn::test::SetOSInfo(osName, "22.04", osOk);
        s_strRelease = release;
        s_bUnameOk = unameOk;
    }

    sgtest::ScopedAgentPaths m_paths;
    sgtest::TempDir m_root;
    KernelCalls m_previousCalls{};
};

struct SupportOSCase {
    const char* name;
    bool expectMain;
    // The name after the call, which may have rewritten it.
    const char* expectName;
};

// Matching is exact: a capital letter, a trailing blank or the short form "rocky" is enough to
// miss. "Centos_Stream" therefore also keeps its name, while "centos_stream" becomes "centos".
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
        // The call changes its argument in place, so each case hands over a string of its own and
        // checks it afterwards.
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
    // True picks the "other" directory even for a main distribution.
    bool useOtherDir;
    const char* expect;
};

// The pattern is kernel/<distribution>/Quorvane.ko.<release>, with "other" for a distribution that
// is not a main one. "centos_stream" with release 4.18.0-553.el8.x86_64 thus looks in
// kernel/centos. If either source fails or the release is empty, the whole result is empty, not a
// path with a part left out.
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
    // Root, distribution and release all change between the calls, so a value kept from the first
    // call would show in the second result.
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
    // Only one source fails in each case, which shows that either alone is enough to give no path.
    const Case cases[] = {{"no os information", false, true}, {"no release", true, false}};
    for (const Case& systemCase : cases) {
        SCOPED_TRACE(systemCase.name);
        SetSystem("ubuntu", systemCase.osOk, kRelease, systemCase.unameOk);
        // A new capture for each case keeps the line logged by the first from satisfying the
        // second.
        zyn::CLogCapture capture;
        EXPECT_EQ(GetDriverPath(), "");
        EXPECT_TRUE(capture.HasLine(kLogSource, zyn::ZYN_LOG_ERROR, kNoSystemLog));
    }
}

// Without the agent's root nothing may point at "/Quorvane", which removal would delete.
TEST_F(InstallPathTest, UnknownAgentRootGivesNoInstallDirectory)
{
    m_paths->SetOstrumRootPath("");
    EXPECT_EQ(GetSelfGuardInstallDir(), "");
    EXPECT_EQ(GetDriverPath(), "");
    // Both owner functions start from the install directory, so they have nothing to return
    // either, not even the old program's path.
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
        // The new directory is made before the previous one is destroyed, so two cases in a row
        // cannot get the same path.
        m_pRoot = std::make_unique<sgtest::TempDir>();
        m_paths->SetOstrumRootPath(m_pRoot->Path());
        sgtest::MakeEntry(*m_pRoot / kInstallDir, installDir, "");
        // An owner file can exist only inside a real directory; for the other kinds of install
        // entry, `owner` and `content` are ignored.
        if (installDir == Entry::DIRECTORY) {
            sgtest::MakeEntry(*m_pRoot / kOwnerFile, owner, content);
        }
        return m_pRoot->Path();
    }

    sgtest::ScopedAgentPaths m_paths;
    // Held by pointer so that a single test can change to a new root for each case.
    std::unique_ptr<sgtest::TempDir> m_pRoot;
};

// The owner file is missing in all three cases: the path depends on the install directory alone,
// which lets a writer ask for it before the file exists.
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
        EXPECT_EQ(GetDriverOwnerFilePath(), ownerCase.expectPath ? root + "/" + kOwnerFile : "");
    }
}

// Where the expected owner comes from: nowhere (an empty result), the old driver program below the
// root, or the text of the owner file.
enum class Owner { NONE, OLD_PROGRAM, CONTENT };

struct OwnerReadCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    std::string content;
    Owner expect;
};

// A regular file within the limit decides even when it is empty or names no existing program, and
// its text comes back byte for byte. The old program stands in only when there is no such file to
// read.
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

// The old program's path contains the root, which is new in each case, so it cannot stand in the
// table and is built here.
std::string ExpectedOwner(const OwnerReadCase& ownerCase, const std::string& root)
{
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

struct OwnerWriteCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    const char* content;
    const char* executable;
    // Success and writing are separate: when the file already names this executable, the call
    // succeeds without touching it.
    bool expectResult;
    bool expectWritten;
};

// The comparison is exact, so an owner that differs only by a trailing line feed is written again
// without it.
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
    // A time a year back makes any write visible: even the same bytes written again would move the
    // file's time to the present.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const OwnerWriteCase& ownerCase : kOwnerWriteCases) {
        SCOPED_TRACE(ownerCase.name);
        const std::string root =
            UseFreshRoot(ownerCase.installDir, ownerCase.ownerFile, ownerCase.content);
        const std::string ownerFile = root + "/" + kOwnerFile;
        const bool hadFile = ownerCase.ownerFile == Entry::FILE;
        if (hadFile) {
            fs::last_write_time(ownerFile, longAgo);
        }
        zyn::test::SetApplicationFilePath(ownerCase.executable);

        EXPECT_EQ(WriteSelfGuardDriverOwnerPath(), ownerCase.expectResult);

        if (ownerCase.expectWritten) {
            EXPECT_EQ(sgtest::ReadFile(ownerFile), ownerCase.executable);
            // Reading back through the module shows that writer and reader agree on the format,
            // with nothing added around the path.
            EXPECT_EQ(GetSelfGuardDriverOwnerPath(), ownerCase.executable);
        } else if (hadFile) {
            EXPECT_EQ(sgtest::ReadFile(ownerFile), ownerCase.content);
            // The content alone could not tell a skipped write from a repeated one; the unchanged
            // time can.
            EXPECT_EQ(fs::last_write_time(ownerFile), longAgo);
        } else if (ownerCase.ownerFile == Entry::MISSING) {
            // Without an install directory the write must fail and not create the directory to
            // hold the file.
            EXPECT_FALSE(sgtest::Exists(ownerFile));
        }
    }
}

struct OwnerRemoveCase {
    const char* name;
    Entry installDir;
    Entry ownerFile;
    // Whether anything still stands at the owner file's path after the call.
    bool expectLeft;
};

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
        // Every case expects success, even the one whose directory stays: there is no regular
        // owner file to take away, so nothing has failed.
        EXPECT_TRUE(RemoveSelfGuardDriverOwnerFile());
        EXPECT_EQ(sgtest::Exists(root + "/" + kOwnerFile), ownerCase.expectLeft);
    }
}

// A link planted at the owner file is replaced or removed itself: nothing is written or
// removed where it points.
TEST_F(DriverOwnerTest, LinkAtTheOwnerFileIsNeverFollowed)
{
    // A dangling link shows whether a write would create its target, a link to a file whether a
    // write or removal would reach an existing one.
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        const std::string root = UseFreshRoot(Entry::DIRECTORY, Entry::MISSING, "");
        const sgtest::TempDir outside;
        const std::string target = outside / "owner";
        if (!dangling) {
            sgtest::WriteFile(target, "/opt/other/Braxell");
        }
        const std::string ownerFile = root + "/" + kOwnerFile;
        sgtest::Symlink(target, ownerFile);

        EXPECT_TRUE(WriteSelfGuardDriverOwnerPath());
        // symlink_status looks at the entry itself; a check that follows links could not tell a
        // regular file from a link to one.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(ownerFile)));
        EXPECT_EQ(sgtest::ReadFile(ownerFile), kExecutable);
        // For the dangling link the target must still be missing, since opening the link for
        // writing would have created it.
        EXPECT_EQ(sgtest::Exists(target), !dangling);

        // The write has left a regular file here, and a link cannot be created over an existing
        // name. It is therefore made beside the file and renamed over it, which replaces the file
        // in one step.
        sgtest::Symlink(target, root + "/" + kInstallDir + "/link");
        ASSERT_EQ(std::rename((root + "/" + kInstallDir + "/link").c_str(), ownerFile.c_str()), 0);
        EXPECT_TRUE(RemoveSelfGuardDriverOwnerFile());
        // A plain exists() would follow a dangling link and report nothing there even if the link
        // had been left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ownerFile)));
        if (!dangling) {
            EXPECT_EQ(sgtest::ReadFile(target), "/opt/other/Braxell");
        }
    }
}

// An install directory that is a link is not the module's: its owner file is neither written
// nor removed.
TEST_F(DriverOwnerTest, LinkedInstallDirectoryIsNotWrittenThrough)
{
    // The install directory starts out missing so that its name is free for the link.
    const std::string root = UseFreshRoot(Entry::MISSING, Entry::MISSING, "");
    const sgtest::TempDir outside;
    sgtest::WriteFile(outside / "driver_owner.txt", "/opt/other/Braxell");
    sgtest::Symlink(outside.Path(), root + "/" + kInstallDir);
    zyn::test::SetApplicationFilePath(kExecutable);

    EXPECT_FALSE(WriteSelfGuardDriverOwnerPath());
    // Unlike a missing install directory, where removal has nothing to do and succeeds, a linked
    // one makes it fail.
    EXPECT_FALSE(RemoveSelfGuardDriverOwnerFile());
    EXPECT_EQ(sgtest::ReadFile(outside / "driver_owner.txt"), "/opt/other/Braxell");
}

TEST_F(DriverOwnerTest, FailedRemovalIsReported)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root removes files from a read-only directory";
    }
    const std::string root = UseFreshRoot(Entry::DIRECTORY, Entry::FILE, kExecutable);
    // Removing a file needs write permission on its directory. Read and execute are kept so that
    // the file can still be found and only the removal fails.
    fs::permissions(root + "/" + kInstallDir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(RemoveSelfGuardDriverOwnerFile());
    EXPECT_TRUE(sgtest::Exists(root + "/" + kOwnerFile));
    // Write permission has to come back before the temporary root is cleaned up. The checks above
    // use EXPECT, so this line is reached even when one of them fails.
    fs::permissions(root + "/" + kInstallDir, fs::perms::owner_all);
}

}  // namespace
