#include "SelfGuardUtil/SelfGuardConfig.h"

// Debian's SimpleIni header holds its template bodies only under SI_IMPLEMENTATION (the rest is in
// a shared library the module does not link), and only the single-byte CSimpleIniA is used: the
// wide-character variant needs a converter header Debian does not ship.
#define SI_IMPLEMENTATION
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "FileUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "StringUtil.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardConfig";

// The keys stand before any section header, in SimpleIni's unnamed section.
constexpr char kSection[] = "";
constexpr char kDriverVersionKey[] = "driver_version";
constexpr char kWorkModeKey[] = "work_mode";
constexpr char kSupportDesktopWindowsKey[] = "support_desktop_windows";
constexpr char kDriverDownloadServerKey[] = "driver_download_server";
// Comma-separated MD5 texts.
constexpr char kKnownOldDriverMd5Key[] = "known_old_driver_md5";
constexpr char kListSeparator[] = ",";

constexpr char kDefaultDriverVersion[] = "00_13";
constexpr int32_t kDefaultWorkMode = 1;
constexpr int32_t kDefaultSupportDesktopWindows = 1;
constexpr int32_t kSupportDesktopWindowsOn = 1;

// Binary read, close-on-exec: SimpleIni's own file loader opens without O_CLOEXEC.
constexpr char kOpenMode[] = "rbe";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// SimpleIni's result for the file: its own negative codes, SI_FILE when it cannot be opened.
SI_Error LoadIniFile(CSimpleIniA& ini, const std::string& path)
{
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), kOpenMode));
    if (!file) {
        return SI_FILE;
    }
    return ini.LoadFile(file.get());
}

std::vector<std::string> ReadList(const CSimpleIniA& ini, const char* key)
{
    std::vector<std::string> entries;
    for (const std::string& entry :
         zyn::CStringUtil::StringSplit(ini.GetValue(kSection, key, ""), kListSeparator, true)) {
        const std::string trimmed = zyn::CStringUtil::stringTrimmed(entry);
        if (!trimmed.empty()) {
            entries.push_back(trimmed);
        }
    }
    return entries;
}

struct ConfigValues {
    std::string driverVersion;
    std::string driverDownloadServer;
    std::vector<std::string> knownOldDriverMd5;
    long workMode = kDefaultWorkMode;
    long supportDesktopWindows = kDefaultSupportDesktopWindows;
};

// False when SimpleIni refuses the file.
bool ReadConfigValues(const std::string& path, ConfigValues& values)
{
    CSimpleIniA ini;
    if (LoadIniFile(ini, path) < 0) {
        return false;
    }
    values.driverVersion = ini.GetValue(kSection, kDriverVersionKey, kDefaultDriverVersion);
    values.workMode = ini.GetLongValue(kSection, kWorkModeKey, kDefaultWorkMode);
    values.supportDesktopWindows =
        ini.GetLongValue(kSection, kSupportDesktopWindowsKey, kDefaultSupportDesktopWindows);
    values.driverDownloadServer = ini.GetValue(kSection, kDriverDownloadServerKey, "");
    values.knownOldDriverMd5 = ReadList(ini, kKnownOldDriverMd5Key);
    return true;
}

}  // namespace

CSelfGuardConfig::CSelfGuardConfig()
    : m_nWorkMode(kDefaultWorkMode),
      m_nSupportDesktopWindows(kDefaultSupportDesktopWindows),
      m_strDriverVersion(kDefaultDriverVersion)
{
}

bool CSelfGuardConfig::LoadConfig(const std::string& path)
{
    if (path.empty() || !zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    ConfigValues values;
    if (!ReadConfigValues(path, values)) {
        SG_LOG(SG_LOG_SEVERE, "read config self_guard_config fail");
        return false;
    }
    // Numbers are read as long and kept as 32 bits.
    m_strDriverVersion = std::move(values.driverVersion);
    m_strDriverDownloadServer = std::move(values.driverDownloadServer);
    m_vecKnownOldDriverMd5 = std::move(values.knownOldDriverMd5);
    m_nWorkMode = static_cast<int32_t>(values.workMode);
    m_nSupportDesktopWindows = static_cast<int32_t>(values.supportDesktopWindows);
    return true;
}

std::string CSelfGuardConfig::GetDriverVersion() const
{
    return m_strDriverVersion;
}

std::string CSelfGuardConfig::GetDriverDownloadServer() const
{
    return m_strDriverDownloadServer;
}

int32_t CSelfGuardConfig::GetWorkMode() const
{
    return m_nWorkMode;
}

std::vector<std::string> CSelfGuardConfig::GetKnownOldDriverMd5() const
{
    return m_vecKnownOldDriverMd5;
}

bool CSelfGuardConfig::IsSupportDesktopWindows() const
{
    return m_nSupportDesktopWindows == kSupportDesktopWindowsOn;
}
