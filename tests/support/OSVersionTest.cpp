/*
 * Checks how OSVersion splits a kernel release text into its parts and how it recognises an x86_64
 * machine, whatever machine the tests run on. For the length of a fixture test a fake uname stands
 * in the KernelCalls table and reports two file-level strings, which the test sets before it calls
 * OSVersion. The earlier table is put back afterwards, so the last test, which uses no fixture,
 * can compare the release with what uname itself reports.
 */
#include "SelfGuardUtil/OSVersion.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "SelfGuardUtil/KernelCalls.h"

namespace {

constexpr int kUnchanged = -1;
constexpr char kX86Machine[] = "x86_64";

// What the fake uname reports; the seam takes a plain function, so it reads these.
std::string s_strRelease;
std::string s_strMachine = kX86Machine;
int FakeUname(struct utsname* name)
{
    // strncpy stops one byte short of the field, so a text that is too long is cut instead of
    // running past the end; a shorter one is padded with zeros.
    std::strncpy(name->release, s_strRelease.c_str(), sizeof(name->release) - 1);
    std::strncpy(name->machine, s_strMachine.c_str(), sizeof(name->machine) - 1);
    return 0;
}

class OSVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from the current table keeps the other calls as they are while uname is
        // replaced.
        KernelCalls calls = GetKernelCalls();
        calls.pfnUname = FakeUname;
        m_previous = SetKernelCalls(calls);
    }

    void TearDown() override
    {
        SetKernelCalls(m_previous);
        s_strRelease.clear();
        s_strMachine = kX86Machine;
    }

    KernelCalls m_previous{};
};

struct ReleaseCase {
    const char* release;
    bool hasRelease;
    bool hasMajorMinor;
    int major;
    int minor;
    const char* version;
    const char* revision;
};

// The revision comes from the text after the first dash: "6.1.0-21-amd64" expects 21,
// "5.15.0-generic" an empty text. "linux-5.4" has no leading number and expects major 0, minor 4
// and revision 5.
const ReleaseCase kReleaseCases[] = {
    {"5.10.134-13.x86_64", true, true, 5, 10, "5.10.134", "13"},
    {"3.10.0-1160.el7.x86_64", true, true, 3, 10, "3.10.0", "1160"},
    {"6.1.0-21-amd64", true, true, 6, 1, "6.1.0", "21"},
    {"5.15.0-generic", true, true, 5, 15, "5.15.0", ""},
    {"4.19", true, true, 4, 19, "4.19", ""},
    {"6", true, false, kUnchanged, kUnchanged, "6", ""},
    {" 5.4.0-42 ", true, true, 5, 4, "5.4.0", "42"},
    {"linux-5.4", true, true, 0, 4, "", "5"},
    {"", false, false, kUnchanged, kUnchanged, "", ""},
};

TEST_F(OSVersionTest, ReleasePartsFollowTheReleaseText)
{
    for (const ReleaseCase& releaseCase : kReleaseCases) {
        SCOPED_TRACE(std::string("release \"") + releaseCase.release + "\"");
        s_strRelease = releaseCase.release;

        std::string release = "stale";
        EXPECT_EQ(OSVersion::GetKernelRelease(release), releaseCase.hasRelease);
        EXPECT_EQ(release, releaseCase.release);

        // For "6" both numbers have to stay at -1 although a major part is there: without a minor
        // part neither is written.
        int major = kUnchanged;
        int minor = kUnchanged;
        EXPECT_EQ(OSVersion::GetKernelVersion(major, minor), releaseCase.hasMajorMinor);
        EXPECT_EQ(major, releaseCase.major);
        EXPECT_EQ(minor, releaseCase.minor);

        // The stale text shows that a failed call empties its output: for the empty release the
        // result is false and "".
        std::string version = "stale";
        EXPECT_EQ(OSVersion::GetKernelVersion(version), *releaseCase.version != '\0');
        EXPECT_EQ(version, releaseCase.version);

        std::string revision = "stale";
        EXPECT_EQ(OSVersion::GetReviseVersion(revision), *releaseCase.revision != '\0');
        EXPECT_EQ(revision, releaseCase.revision);
    }
}

TEST_F(OSVersionTest, MachineMustNameX86_64)
{
    const struct {
        const char* machine;
        bool expected;
    } cases[] = {
        {"x86_64", true}, {"vm-x86_64-guest", true}, {"aarch64", false}, {"i686", false},
        {"", false},
    };
    for (const auto& machineCase : cases) {
        SCOPED_TRACE(machineCase.machine);
        s_strMachine = machineCase.machine;
        EXPECT_EQ(OSVersion::Isx86_64(), machineCase.expected);
    }
}

TEST(OSVersionRealKernelTest, ReleaseMatchesUname)
{
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    std::string release;
    EXPECT_TRUE(OSVersion::GetKernelRelease(release));
    EXPECT_EQ(release, name.release);
}

}  // namespace
