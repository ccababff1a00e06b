#include "SelfGuardUtil/SelfGuardUtil.h"

#include <exception>
#include <string>

#include "FileUtil.h"
#include "OstrumPathInfo.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "module/Singleton.h"
#include "module/SelfGuardState.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";

constexpr char kServiceProtectFlagFile[] = "/sp";
constexpr char kServiceProtectFlagSet[] = "1";

}  // namespace

// ---- Service protection flag file ------------------------------------------------------------

bool IsSetServiceProtectFlag()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    if (pathInfo == nullptr) {
        return false;
    }
    try {
        const std::string path = pathInfo->GetOstrumClientPath() + kServiceProtectFlagFile;
        if (!zyn::CFileUtil::IsFile(path)) {
            return false;
        }
        std::string content;
        return zyn::CFileUtil::ReadFullFile(path, content, kMaxWholeFileSize) &&
               content == kServiceProtectFlagSet;
    } catch (const std::exception&) {
        return false;
    }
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
