#pragma once

#include <mutex>
#include <string>

#include "ZynExport.h"
#include "state/Singleton.h"

// The host's cache of facts about the running kernel; kept in memory for the process's life.
class ZYN_EXPORT CCurrentVersionCache : public CSingleton<CCurrentVersionCache> {
public:
    CCurrentVersionCache();
    ~CCurrentVersionCache() override;

    std::string GetDoExecveSymbol();
    void CacheDoExecveSymbol(const std::string& symbol);

private:
    std::mutex m_mutex;
    std::string m_strDoExecveSymbol;
};
