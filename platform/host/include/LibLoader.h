#pragma once

#include <string>

#include "ZynExport.h"

namespace zyn {

// A shared library opened with dlopen; the destructor closes what this object opened.
class ZYN_EXPORT CLibLoader {
public:
    explicit CLibLoader(const std::string& path);
    ~CLibLoader();

    CLibLoader(const CLibLoader&) = delete;
    CLibLoader& operator=(const CLibLoader&) = delete;

    // True when the library is already in the process (by any loader).
    bool isload();
    bool load();
    void* resolve(const std::string& name);
    std::string error();

private:
    std::string m_strPath;
    void* m_pHandle;
    std::string m_strError;
};

}  // namespace zyn
