/*
 * Checks which settings CSelfGuardConfig takes from its INI file and which defaults remain when
 * the file is absent, unreadable or says nothing usable. Each test writes its file, or leaves it
 * out, in a temporary directory, calls LoadConfig and reads the three getters, with a log capture
 * around the load. Absence has to be silent, while a file that is there but cannot be read has to
 * leave one severe record. To bring about the second case under root, the thread gives up its file
 * privileges for a while.
 */
#include "SelfGuardUtil/SelfGuardConfig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "LogMessage.h"
#include "common/Fixture.h"

namespace {

constexpr char kConfigFile[] = "self_guard_config";
constexpr char kReadFailLog[] = "read config self_guard_config fail";
constexpr char kDefaultDriverVersion[] = "00_13";
constexpr int32_t kDefaultWorkMode = 1;
constexpr uid_t kNobody = 65534;
constexpr mode_t kSearchableDir = 0755;
constexpr mode_t kNoAccess = 0;

using namespace std::string_literals;

struct ConfigCase {
    const char* name;
    // A std::string and not a C string, since one case has a zero byte in the middle: its literal
    // with the s suffix keeps all seven bytes, where a C string would end after three.
    std::string content;
    bool expectLoaded;
    int32_t workMode;
    const char* driverVersion;
    bool supportDesktopWindows;
};

// SimpleIni in its default mode takes any bytes as INI text; what it refuses is a file it cannot
// read (see UnreadableFileIsLoggedAndKeepsTheDefaults).
const ConfigCase kConfigCases[] = {
    {"only work_mode", "work_mode=2\n", true, 2, kDefaultDriverVersion, true},
    {"every key", "driver_version=01_02\nwork_mode=3\nsupport_desktop_windows=1\n", true, 3,
     "01_02", true},
    {"desktop switch 2 is off", "support_desktop_windows=2\n", true, kDefaultWorkMode,
     kDefaultDriverVersion, false},
    {"desktop switch 0 is off", "support_desktop_windows=0\n", true, kDefaultWorkMode,
     kDefaultDriverVersion, false},
    {"key inside a section is not seen", "[driver]\nwork_mode=2\ndriver_version=09_09\n", true,
     kDefaultWorkMode, kDefaultDriverVersion, true},
    {"keys before the first section are seen", "work_mode=4\n[driver]\nwork_mode=2\n", true, 4,
     kDefaultDriverVersion, true},
    {"unparsable number keeps the default", "work_mode=fast\n", true, kDefaultWorkMode,
     kDefaultDriverVersion, true},
    {"number with trailing text keeps the default", "work_mode=2x\n", true, kDefaultWorkMode,
     kDefaultDriverVersion, true},
    {"hexadecimal number", "work_mode=0x10\n", true, 16, kDefaultDriverVersion, true},
    {"key names ignore case", "WORK_MODE=5\nDriver_Version=02_00\n", true, 5, "02_00", true},
    {"empty file", "", true, kDefaultWorkMode, kDefaultDriverVersion, true},
    {"bytes that are no INI text", "\x01\xff[\x00=]\n"s, true, kDefaultWorkMode,
     kDefaultDriverVersion, true},
};

void ExpectDefaults(const CSelfGuardConfig& config)
{
    EXPECT_EQ(config.GetWorkMode(), kDefaultWorkMode);
    EXPECT_EQ(config.GetDriverVersion(), kDefaultDriverVersion);
    EXPECT_TRUE(config.IsSupportDesktopWindows());
}

TEST(SelfGuardConfigTest, DefaultsBeforeAnyLoad)
{
    const CSelfGuardConfig config;
    ExpectDefaults(config);
}

TEST(SelfGuardConfigTest, LoadedFileSetsTheKeysItHolds)
{
    for (const ConfigCase& configCase : kConfigCases) {
        SCOPED_TRACE(configCase.name);
        sgtest::TempDir dir;
        const std::string path = dir / kConfigFile;
        sgtest::WriteFile(path, configCase.content);

        zyn::CLogCapture capture;
        CSelfGuardConfig config;
        // A key that is missing, stands inside a section or has a value that is no number leaves
        // its default in place, and the load still succeeds: "work_mode=2x" gives true and work
        // mode 1.
        EXPECT_EQ(config.LoadConfig(path), configCase.expectLoaded);
        EXPECT_EQ(config.GetWorkMode(), configCase.workMode);
        EXPECT_EQ(config.GetDriverVersion(), configCase.driverVersion);
        EXPECT_EQ(config.IsSupportDesktopWindows(), configCase.supportDesktopWindows);
        EXPECT_FALSE(capture.Contains(kReadFailLog));
    }
}

TEST(SelfGuardConfigTest, MissingFileKeepsTheDefaultsSilently)
{
    sgtest::TempDir dir;
    // An empty path, a file that does not exist and a directory count alike as no configuration:
    // the load returns false, changes nothing and logs nothing.
    for (const std::string& path : {std::string(), dir / kConfigFile, dir.Path()}) {
        SCOPED_TRACE(path);
        zyn::CLogCapture capture;
        CSelfGuardConfig config;
        EXPECT_FALSE(config.LoadConfig(path));
        ExpectDefaults(config);
        EXPECT_TRUE(capture.Records().empty());
    }
}

// Root reads every file; with this thread's file-system user id set to nobody the kernel drops
// its file capabilities too, so permission bits count again. Other threads keep root.
class ScopedUnprivilegedFileAccess {
public:
    // Without root the permission bits already apply, so nothing is changed and the destructor has
    // nothing to put back.
    ScopedUnprivilegedFileAccess() : m_bChanged(geteuid() == 0)
    {
        if (m_bChanged) {
            // setfsuid returns the id that was in force before the call, which the destructor
            // needs. The change holds for the calling thread, so the file has to be loaded on this
            // same thread.
            m_previous = static_cast<uid_t>(setfsuid(kNobody));
        }
    }

    ~ScopedUnprivilegedFileAccess()
    {
        if (m_bChanged) {
            setfsuid(m_previous);
        }
    }

    ScopedUnprivilegedFileAccess(const ScopedUnprivilegedFileAccess&) = delete;
    ScopedUnprivilegedFileAccess& operator=(const ScopedUnprivilegedFileAccess&) = delete;

private:
    bool m_bChanged;
    uid_t m_previous = 0;
};

bool CanSee(const std::string& path)
{
    struct stat status {};
    // stat needs search permission on the directories above the file but no right to read the file
    // itself, so it succeeds on a file with mode 0 that can be reached.
    return stat(path.c_str(), &status) == 0;
}

bool CanOpen(const std::string& path)
{
    // Tries a real open, because that is what settles whether the permission bits keep this
    // process out.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

TEST(SelfGuardConfigTest, UnreadableFileIsLoggedAndKeepsTheDefaults)
{
    sgtest::TempDir dir;
    const std::string path = dir / kConfigFile;
    // Both values differ from the defaults, so a file that was read after all would show in
    // ExpectDefaults.
    sgtest::WriteFile(path, "work_mode=2\ndriver_version=01_02\n");
    // Both modes are set before the user id changes: afterwards the thread would no longer be the
    // owner of these entries and could not change them.
    ASSERT_EQ(chmod(dir.Path().c_str(), kSearchableDir), 0);
    ASSERT_EQ(chmod(path.c_str(), kNoAccess), 0);

    // Declared after the temporary directory and so destroyed before it, which gives the thread
    // its rights back before the directory is cleaned up.
    const ScopedUnprivilegedFileAccess unprivileged;
    // A directory above the fixture that only its owner may search (a private TMPDIR) hides
    // the file altogether.
    if (!CanSee(path)) {
        GTEST_SKIP() << "a directory above " << path << " is not searchable by this process";
    }
    if (CanOpen(path)) {
        GTEST_SKIP() << "permission bits do not keep this process from reading " << path;
    }
    zyn::CLogCapture capture;
    CSelfGuardConfig config;
    EXPECT_FALSE(config.LoadConfig(path));
    ExpectDefaults(config);
    EXPECT_TRUE(capture.Contains(kReadFailLog, zyn::ZYN_LOG_SEVERE));
    EXPECT_EQ(capture.Records().size(), 1U);
}

}  // namespace
