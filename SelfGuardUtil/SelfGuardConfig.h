#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/Export.h"

// The module's own INI file: which driver package to fetch and from which server, the driver's
// work mode and the desktop switch. The defaults hold until a load succeeds.
class SG_EXPORT CSelfGuardConfig {
public:
    CSelfGuardConfig();

    // True when the file was read; a missing file is normal and silent.
    bool LoadConfig(const std::string& path);

    std::string GetDriverVersion() const;
    // The driver download server: "host", "host:port" (HTTPS) or an "http://" origin; empty
    // when not configured, as no server is built in.
    std::string GetDriverDownloadServer() const;
    int32_t GetWorkMode() const;
    bool IsSupportDesktopWindows() const;
    // Digests of the old driver program builds without a version file whose driver may be
    // unloaded; none unless configured, so such a build is never taken for a safe one.
    std::vector<std::string> GetKnownOldDriverMd5() const;

private:
    int32_t m_nWorkMode;
    int32_t m_nSupportDesktopWindows;
    std::string m_strDriverVersion;
    std::string m_strDriverDownloadServer;
    std::vector<std::string> m_vecKnownOldDriverMd5;
};
