#pragma once

#include <string>

#include "DateTime.h"
#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CFileInfo {
public:
    explicit CFileInfo(const std::string& path);

    // Any kind of entry, links followed.
    bool exists() const;
    // The birth time where the file system records it, otherwise the last status change;
    // 0 when the entry cannot be examined.
    CDateTime GetFileCreateTime() const;

private:
    std::string m_strPath;
};

}  // namespace zyn
