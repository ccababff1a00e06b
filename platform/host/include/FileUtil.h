#pragma once

#include <cstddef>
#include <functional>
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
    // Called with each piece of a file in order; false stops the reading.
    using ChunkConsumer = std::function<bool(const char* data, std::size_t size)>;
    // What ReadFullFile reads, the first maxSize bytes of a regular file, handed to `consume`
    // piece by piece (at most 64 KiB each) instead of held whole; stopping is no failure.
    static bool ReadFileByChunk(const std::string& path, std::size_t maxSize,
                                const ChunkConsumer& consume);
    // At most maxSize bytes of a regular file opened relative to dirFd, for files the kernel
    // hands over whole in one read: files on disk and one-record proc files such as a thread's
    // stack. A read that returns less than asked ends the file, so a small one costs an open,
    // an fstat, one read and a close. Proc files of many records (modules, kallsyms) give a
    // page per read and need ReadFullFile.
    static bool ReadFileAtOnce(int dirFd, const std::string& path, std::string& content,
                               std::size_t maxSize);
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
