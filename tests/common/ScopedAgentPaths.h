#pragma once

#include <string>

#include "OstrumPathInfo.h"
#include "state/Singleton.h"

namespace sgtest {

// The host's path object for one test: created when the host has not made one, and put back
// as it was afterwards.
class ScopedAgentPaths {
public:
    ScopedAgentPaths() : m_bCreated(CSingleton<zyn::COstrumPathInfo>::GetInstance() == nullptr)
    {
        if (m_bCreated) {
            CSingleton<zyn::COstrumPathInfo>::NewInstance();
        }
        m_pPaths = CSingleton<zyn::COstrumPathInfo>::GetInstance();
        m_strOldRoot = m_pPaths->GetOstrumRootPath();
        m_strOldClient = m_pPaths->GetOstrumClientPath();
    }

    ~ScopedAgentPaths()
    {
        m_pPaths->SetOstrumRootPath(m_strOldRoot);
        m_pPaths->SetOstrumClientPath(m_strOldClient);
        if (m_bCreated) {
            CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
        }
    }

    ScopedAgentPaths(const ScopedAgentPaths&) = delete;
    ScopedAgentPaths& operator=(const ScopedAgentPaths&) = delete;

    zyn::COstrumPathInfo* operator->() const { return m_pPaths; }

private:
    bool m_bCreated;
    zyn::COstrumPathInfo* m_pPaths = nullptr;
    std::string m_strOldRoot;
    std::string m_strOldClient;
};

}  // namespace sgtest
