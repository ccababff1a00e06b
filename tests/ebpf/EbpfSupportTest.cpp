/*
 * Checks which hosts the eBPF manager accepts, by faking the kernel release, the distribution and
 * the kernel's files before asking it. The first tests call static helpers that parse the release
 * and recognise the distribution; the later ones build a manager and ask for its overall verdict.
 * The fakes reach beyond one test, so they are either scoped objects or undone by the fixture's
 * destructor. They must be in place before the manager is asked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EbpfTestSupport.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

constexpr char kBtfConfig[] = "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n";
constexpr const char* kNoConfig = nullptr;  // no /boot/config-<release>

class EbpfSupportTest : public testing::Test {
protected:
    // Resetting in the destructor also covers a body that an assertion ended early. SetOSInfo has
    // no scoped wrapper here, so its answer would otherwise reach the next test.
    ~EbpfSupportTest() override { zyn::test::ResetAll(); }
};

struct VersionCase {
    const char* release;
    bool ok;
    // One byte for the patch level, one for the minor and the next for the major number: 6.1.77
    // gives 0x06014d, because 77 is 0x4d. Rows that must fail expect 0, the value the variable
    // starts with.
    unsigned int code;
};

TEST_F(EbpfSupportTest, KernelVersionIsReadFromThreeReleaseNumbers)
{
    const std::vector<VersionCase> cases = {
        {"5.15.0-91-generic", true, 0x050f00},
        {"4.18.0-305.el8.x86_64", true, 0x041200},
        {"6.1.77", true, 0x06014d},
        {"6.1", false, 0},
        {"linux", false, 0},
    };
    for (const VersionCase& version : cases) {
        SCOPED_TRACE(version.release);
        sgtest::ScopedKernelRelease release(version.release);
        unsigned int code = 0;
        // A marker that no release equals, so a failed parse that still wrote its output would
        // show.
        std::string text = "unchanged";
        EXPECT_EQ(CSecGuardEbpfMgr::GetKernelVersion(code, text), version.ok);
        EXPECT_EQ(code, version.code);
        EXPECT_EQ(text, version.ok ? version.release : "unchanged");
    }
}

TEST_F(EbpfSupportTest, FailedUnameLeavesTheVersionUnchanged)
{
    // The release is well formed, so the failing uname is the only reason for a refusal.
    sgtest::ScopedKernelRelease release("5.15.0", false);
    // Not zero, so that an output cleared on failure would be noticed.
    unsigned int code = 7;
    std::string text = "unchanged";
    EXPECT_FALSE(CSecGuardEbpfMgr::GetKernelVersion(code, text));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(text, "unchanged");
}

TEST_F(EbpfSupportTest, RhelFamilyIsFourExactNames)
{
    // The refused rows are near misses: a longer name, a shorter one and one in capitals. They
    // rule out prefix matching and case folding.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"centos", true},  {"rhel", true},           {"rocky_linux", true}, {"almalinux", true},
        {"ubuntu", false}, {"centos_stream", false}, {"RHEL", false},       {"rocky", false},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        zyn::test::SetOSInfo(name, "8", true);
        EXPECT_EQ(CSecGuardEbpfMgr::IsRhelFamilyOS(), expected);
    }
    // An accepted name with a failing query, so the false can come only from the query's result.
    zyn::test::SetOSInfo("rhel", "8", false);
    EXPECT_FALSE(CSecGuardEbpfMgr::IsRhelFamilyOS()) << "a failed query is no family";
}

struct SupportCase {
    const char* name;
    const char* release;
    const char* distribution;
    bool btfFile;
    const char* config;
    bool supported;
    const char* logText;  // nullptr: nothing required
};

TEST_F(EbpfSupportTest, SupportRuleOverReleasesDistributionsAndFiles)
{
    const char* const ftraceAndBtf = "CONFIG_FTRACE=y\nCONFIG_DEBUG_INFO_BTF=y\n";
    // The 4.18 exception ignores the patch level but needs the rhel family and stops before 4.19.
    // Elsewhere 5.4 is refused and 5.7 accepted. An xanmod release also needs the ftrace line,
    // while velmor may lack the config file, though a config that exists must hold the BTF line.
    // That line is matched whole, after trimming blanks and ignoring case, so "=yes" fails
    // although it begins with "=y".
    const std::vector<SupportCase> cases = {
        {"rhel 4.18 with btf", "4.18.0-305.el8.x86_64", "rocky_linux", true, kBtfConfig, true,
         nullptr},
        {"rhel 4.18 at another patch level", "4.18.240-el8", "almalinux", true, kBtfConfig, true,
         nullptr},
        {"4.18 outside the rhel family", "4.18.0-25-generic", "ubuntu", true, kBtfConfig, false,
         nullptr},
        {"rhel 4.18 without btf file", "4.18.0-305.el8", "centos", false, kBtfConfig, false,
         "not support ebpf in vmlinux"},
        {"rhel 4.19", "4.19.0", "rhel", true, kBtfConfig, false, nullptr},
        {"5.4 whatever the distribution", "5.4.0-150-generic", "rocky_linux", true, kBtfConfig,
         false, nullptr},
        {"5.7 with btf", "5.7.0", "ubuntu", true, kBtfConfig, true, nullptr},
        {"5.7 without btf file", "5.7.0", "ubuntu", false, kBtfConfig, false,
         "not support ebpf in vmlinux"},
        {"5.7 config without btf line", "5.7.0", "ubuntu", true, "CONFIG_BPF=y\n", false,
         "not support ebpf in config"},
        {"5.7 without config", "5.7.0", "ubuntu", true, kNoConfig, false,
         "not support ebpf in config"},
        {"two-number release", "6.1", "ubuntu", true, kBtfConfig, false, nullptr},
        {"xanmod with ftrace", "5.15.0-xanmod1", "debian", true, ftraceAndBtf, true, nullptr},
        {"xanmod without ftrace", "5.15.0-xanmod1", "debian", true, kBtfConfig, false, nullptr},
        {"xanmod without config", "5.15.0-xanmod1", "debian", true, kNoConfig, false, nullptr},
        {"xanmod without btf file", "5.15.0-xanmod1", "debian", false, ftraceAndBtf, false,
         "not support ebpf in vmlinux"},
        {"velmor without config", "5.15.0-velmor", "debian", true, kNoConfig, true, nullptr},
        {"velmor without btf file", "5.15.0-velmor", "debian", false, kNoConfig, false,
         "not support ebpf in vmlinux"},
        {"velmor config without btf line", "5.15.0-velmor", "debian", true, "CONFIG_BPF=y\n", false,
         "not support ebpf in config"},
        {"btf line between blanks", "6.5.0", "debian", true,
         "CONFIG_BPF=y\n  CONFIG_DEBUG_INFO_BTF=y \t\nCONFIG_NET=y", true, nullptr},
        {"btf line in other case", "6.5.0", "debian", true, "config_debug_info_btf=Y\n", true,
         nullptr},
        {"btf line last without line feed", "6.5.0", "debian", true, "CONFIG_DEBUG_INFO_BTF=y",
         true, nullptr},
        {"btf switched off", "6.5.0", "debian", true, "# CONFIG_DEBUG_INFO_BTF is not set\n", false,
         "not support ebpf in config"},
        {"btf with another value", "6.5.0", "debian", true, "CONFIG_DEBUG_INFO_BTF=yes\n", false,
         "not support ebpf in config"},
    };
    for (const SupportCase& support : cases) {
        SCOPED_TRACE(support.name);
        // A new root for each row, so that files written for an earlier row cannot satisfy this
        // one.
        sgtest::HostRoot root;
        if (support.btfFile) {
            root.WriteFile("/sys/kernel/btf/vmlinux", "BTF");
        }
        // The pointer itself is compared: null means that no file is written, which is a different
        // case from a file without the line.
        if (support.config != kNoConfig) {
            root.WriteFile(std::string("/boot/config-") + support.release, support.config);
        }
        sgtest::ScopedKernelRelease release(support.release);
        zyn::test::SetOSInfo(support.distribution, "8", true);
        zyn::CLogCapture log;
        // Created last and so destroyed first, while the faked release and files are still in
        // place.
        sgtest::ScopedEbpfMgr mgr;
        EXPECT_EQ(mgr->IsEbpfKernelValid(), support.supported);
        if (support.logText != nullptr) {
            EXPECT_TRUE(log.Contains(support.logText, SG_LOG_INFO));
        }
    }
}

TEST_F(EbpfSupportTest, BtfFileMustBeARegularFile)
{
    sgtest::HostRoot root;
    // A directory takes the file's place. The release and config would pass, so the refusal must
    // come from the kind of entry found.
    sgtest::MakeDirs(root / "/sys/kernel/btf/vmlinux");
    root.WriteFile("/boot/config-5.15.0", kBtfConfig);
    sgtest::ScopedKernelRelease release("5.15.0");
    sgtest::ScopedEbpfMgr mgr;
    EXPECT_FALSE(mgr->IsEbpfKernelValid());
}

}  // namespace
