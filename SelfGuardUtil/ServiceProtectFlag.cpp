/*
 * Decides whether service protection counts as disabled: the flag file is read first, and the
 * in-memory switch is asked only when the file does not settle it.
 */
#include "SelfGuardUtil/ServiceProtectFlag.h"

#include <string>

#include "FileUtil.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "state/SelfGuardState.h"
#include "state/Singleton.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";

constexpr char kServiceProtectFlagSet[] = "1";

}  // namespace

bool IsSetServiceProtectFlag()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    // Without path information the flag counts as unset.
    if (pathInfo == nullptr) {
        return false;
    }
    const std::string path = pathInfo->GetOstrumClientPath() + kServiceProtectFlagFile;
    if (!zyn::CFileUtil::IsFile(path)) {
        return false;
    }
    std::string content;
    // The whole content is compared, so "1" followed by a newline is not a set flag, and neither
    // is a failed read.
    return zyn::CFileUtil::ReadFullFile(path, content, kMaxWholeFileSize) &&
           content == kServiceProtectFlagSet;
}

bool IsDisableServiceProtect()
{
    if (IsSetServiceProtectFlag()) {
        SG_LOG(SG_LOG_INFO, "sp flag is set");
        return true;
    }
    return IsServiceProtectDisabled();
}

bool DisableServiceProtect()
{
    return true;
}
