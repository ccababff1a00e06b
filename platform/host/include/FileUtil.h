#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DateTime.h"
#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CFileUtil {
public:
    // A regular file (links followed).
    static bool IsFile(const std::string& path);
    static bool RemoveFile(const std::string& path);
    // At most maxSize bytes of a regular file (a FIFO or device fails at once); proc files
    // whose size reads 0 are read to their end.
    static bool ReadFullFile(const std::string& path, std::string& content, std::size_t maxSize);
    // Lines without their line feeds; a final line without one counts.
    static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   std::size_t maxSize);
    // Replaces the whole file; syncToDisk also flushes it to the device.
    static bool WriteNewFile(const std::string& path, const std::string& content, bool syncToDisk);
    static bool CopyFile(const std::string& from, const std::string& to);
    // Adds execute permission for owner, group and others.
    static bool SetExecPremission(const std::string& path);
    // 0 when the file cannot be examined.
    static CDateTime GetFileLastModifiedTime(const std::string& path);
};

}  // namespace zyn
