/*
 * Holds three path strings that threads may read and replace at any time, each access under one
 * mutex. Getters return copies, so a later change does not touch a string already handed out. Two
 * getter calls in a row may still see a change between them.
 */
#include "OstrumPathInfo.h"

namespace zyn {

COstrumPathInfo::COstrumPathInfo() = default;

COstrumPathInfo::~COstrumPathInfo() = default;

std::string COstrumPathInfo::GetOstrumRootPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strRootPath;
}

std::string COstrumPathInfo::GetOstrumClientPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strClientPath;
}

std::string COstrumPathInfo::GetGlobalCfgPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strGlobalCfgPath;
}

void COstrumPathInfo::SetOstrumRootPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strRootPath = path;
}

void COstrumPathInfo::SetOstrumClientPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strClientPath = path;
}

void COstrumPathInfo::SetGlobalCfgPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strGlobalCfgPath = path;
}

}  // namespace zyn
