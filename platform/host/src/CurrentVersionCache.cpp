/*
 * Keeps one symbol string behind a mutex; the getter returns a copy, so callers hold no reference
 * to text another thread may replace.
 */
#include "CurrentVersionCache.h"

CCurrentVersionCache::CCurrentVersionCache() = default;

CCurrentVersionCache::~CCurrentVersionCache() = default;

std::string CCurrentVersionCache::GetDoExecveSymbol()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strDoExecveSymbol;
}

void CCurrentVersionCache::CacheDoExecveSymbol(const std::string& symbol)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strDoExecveSymbol = symbol;
}
