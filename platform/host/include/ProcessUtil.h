#pragma once

#include <map>
#include <string>
#include <vector>

#include "ZynExport.h"

namespace zyn {

// Process queries of the host, read from /proc. Operations keep this slot order. A query about
// a process that does not exist fails with an empty text (a parent of 0); so does one whose
// answer would be empty.
class ZYN_EXPORT IProcessUtil {
public:
    virtual int GetCurrentPid() = 0;
    virtual int GetCurrentParentPid() = 0;
    // Process id -> name (its comm; empty when the process has none). withNames false leaves
    // the texts empty; includeKernelThreads false leaves out the kernel's own threads. True
    // when a process was listed: a readable table always lists its reader.
    virtual bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                bool includeKernelThreads) = 0;
    // By process name (the kernel's comm, or the executable's base name).
    virtual bool IsProcessRunning(const std::string& name, bool ignoreCase) = 0;
    // At most maxCount ids, ascending, of the processes IsProcessRunning would find. False for
    // an empty name, true otherwise (also when none matches).
    virtual bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                               bool ignoreCase) = 0;
    virtual bool KillProcess(int pid) = 0;
    // The process's name (its comm), lower-cased when asked; so a systemd init yields "systemd".
    virtual bool GetProcessName(std::string& name, int pid, bool lowerCase) = 0;
    // The executable path; resolveLink reads /proc/<pid>/exe, else argv[0]. A kernel thread or
    // an ended process has none.
    virtual bool GetProcessPath(std::string& path, int pid, bool resolveLink, bool lowerCase) = 0;
    // The command line with its arguments joined by single spaces.
    virtual bool GetProcessCmdLine(std::string& cmdLine, int pid) = 0;
    virtual int GetParentPid(int pid) = 0;
    // Executable path and command line joined by a space, each only when there is one, so a
    // product's name shows in it.
    virtual bool GetProcessDetail(std::string& detail, int pid) = 0;
    // The real and effective user ids, from the kernel's status record of the process; not the
    // owner of the files under /proc/<pid>, which a process that makes itself undumpable hands
    // to root.
    virtual bool GetProcessUids(int pid, unsigned int& realUid, unsigned int& effectiveUid) = 0;
    // The process runs the program file `file`: its executable has the file's device and
    // inode, or, once the file was removed or replaced, the executable's link names the file
    // with the kernel's " (deleted)" mark.
    virtual bool IsProcessRunningFile(int pid, const std::string& file) = 0;
    // A handle (a close-on-exec pidfd) that names this one process while it is open: a signal
    // through it never reaches a later process that got the same id. -1 when the process is
    // gone.
    virtual int OpenProcessHandle(int pid) = 0;
    // False, with the system's error, when the process has ended or may not be signalled.
    virtual bool SignalProcessHandle(int handle, int signal) = 0;
    virtual void CloseProcessHandle(int handle) = 0;

protected:
    ~IProcessUtil() = default;
};

IProcessUtil* GetProcessUtil();

}  // namespace zyn
