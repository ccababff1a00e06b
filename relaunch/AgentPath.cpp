/*
 * Builds agent paths from the shared path information object and returns an empty string when that
 * object is absent.
 */
#include "relaunch/AgentPath.h"

#include "OstrumPathInfo.h"
#include "state/Singleton.h"

std::string GetAgentRootPath()
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    return pathInfo == nullptr ? std::string() : pathInfo->GetOstrumRootPath();
}

std::string GetAgentClientFilePath(const std::string& fileName)
{
    zyn::COstrumPathInfo* pathInfo = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    const std::string dir = pathInfo == nullptr ? std::string() : pathInfo->GetOstrumClientPath();
    // An empty directory gives an empty result, not a bare name relative to the working directory.
    // No separator is added.
    return dir.empty() ? std::string() : dir + fileName;
}
