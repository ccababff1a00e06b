#pragma once

#include <mutex>
#include <string>

#include "ZynExport.h"
#include "state/Singleton.h"

namespace zyn {

// Where the agent lives: its root, its client (state) directory and its global configuration
// directory. Set by the host when it starts.
class ZYN_EXPORT COstrumPathInfo : public CSingleton<COstrumPathInfo> {
public:
    COstrumPathInfo();
    ~COstrumPathInfo() override;

    std::string GetOstrumRootPath();
    std::string GetOstrumClientPath();
    std::string GetGlobalCfgPath();

    void SetOstrumRootPath(const std::string& path);
    void SetOstrumClientPath(const std::string& path);
    void SetGlobalCfgPath(const std::string& path);

private:
    std::mutex m_mutex;
    std::string m_strRootPath;
    std::string m_strClientPath;
    std::string m_strGlobalCfgPath;
};

}  // namespace zyn
