#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CToolUtil {
public:
    static void sleep(unsigned int seconds);
    static void msleep(unsigned int milliseconds);

    // errno of the calling thread.
    static int GetLastErrorCode();
    // Ends the process at once; safe in a signal handler.
    [[noreturn]] static void Terminate();

    // Starts a detached child in workDir ("": the current one) with argv[0] = path, then the
    // arguments; `limitText` comes from the resource-limit utility; pid may be null. False when
    // the program could not be run.
    static bool StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& arguments, int* pid,
                             const std::string& limitText);
    // The same for exactly the open program file `programFd` (as fexecve runs it), whatever
    // `path` names meanwhile; the program still sees `path` as its argv[0]. A script cannot be
    // run this way: its interpreter would find the descriptor closed.
    static bool StartProcess(int programFd, const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& arguments, int* pid,
                             const std::string& limitText);

    // The agent executable and its directory.
    static std::string GetApplicationFilePath();
    static std::string GetApplicationDirPath();
    // Everything before the last "/"; "" when there is none.
    static std::string GetFileDirPath(const std::string& path);

    // Free bytes on the file system holding `path` ("" : the application directory).
    static bool GetSelfDiskFreeSpace(uint64_t& freeBytes, uint64_t* totalBytes,
                                     const std::string& path);
    // full: fewer than 32 MiB free on the application's file system.
    static bool IsDiskFull(bool& full);
};

}  // namespace zyn
