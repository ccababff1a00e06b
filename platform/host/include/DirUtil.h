#pragma once

#include <string>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CDirUtil {
public:
    static bool IsDir(const std::string& path);
    // Creates the directory and its missing parents; true when it exists afterwards.
    static bool MakeDirPath(const std::string& path);
    // Removes the directory and everything in it; links are removed, not followed. True when
    // nothing is left (also when it did not exist).
    static bool RemoveDir(const std::string& path);
};

}  // namespace zyn
