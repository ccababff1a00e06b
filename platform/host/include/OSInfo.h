#pragma once

#include <string>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT COSInfo {
public:
    // The distribution from /etc/os-release: ID lower-cased with "-" as "_" ("rocky" reads as
    // "rocky_linux", "centos" whose NAME, VERSION or PRETTY_NAME says "Stream" as
    // "centos_stream"), and VERSION_ID.
    static bool GetLinuxOSInfo(std::string& name, std::string& version);
};

}  // namespace zyn
