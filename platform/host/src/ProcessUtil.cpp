/*
 * Answers questions about other processes from the text files and links under /proc, and sends
 * signals by pid or by process handle. The free functions each read one entry of a pid and report
 * a process that is gone as false, zero or an empty result; the methods of the class build on
 * them. No process data is kept between calls, so an answer can be out of date as soon as it is
 * returned. Callers reach the methods through GetProcessUtil, which prefers an object set for
 * tests over the one real object.
 */
#include "ProcessUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "DirStream.h"
#include "FileUtil.h"
#include "HostTestControl.h"
#include "StringUtil.h"

namespace zyn {
namespace {

constexpr char kProcDir[] = "/proc";
constexpr char kCommFile[] = "comm";
constexpr char kCmdLineFile[] = "cmdline";
constexpr char kStatFile[] = "stat";
constexpr char kExeLink[] = "exe";
constexpr char kStatusFile[] = "status";
// The status record's line of user ids: real, effective, saved, file system.
constexpr char kUidLine[] = "Uid:";
// What the kernel appends to the link of an executable whose file is gone.
constexpr char kDeletedMark[] = " (deleted)";
constexpr std::size_t kProcFileLimit = 1024 * 1024;
// The kernel marks its own threads with PF_KTHREAD in the flags field of stat.
constexpr unsigned long kKernelThreadFlag = 0x00200000UL;
// Fields of /proc/<pid>/stat after the command name: state is the first, ppid the second,
// flags the seventh.
constexpr std::size_t kStatParentIndex = 1;
constexpr std::size_t kStatFlagsIndex = 6;

std::string ProcEntry(int pid, const char* entry)
{
    return std::string(kProcDir) + "/" + std::to_string(pid) + "/" + entry;
}

std::string LowerText(const std::string& text)
{
    std::string lower;
    CStringUtil::ToLower(text, lower);
    return lower;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameName(const std::string& a, const std::string& b, bool ignoreCase)
{
    return ignoreCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

bool ReadProcText(int pid, const char* entry, std::string& text)
{
    text.clear();
    return pid > 0 && CFileUtil::ReadFullFile(ProcEntry(pid, entry), text, kProcFileLimit);
}

// False only when the process is gone; a process may have an empty name.
bool ReadComm(int pid, std::string& name)
{
    if (!ReadProcText(pid, kCommFile, name)) {
        return false;
    }
    // The kernel ends this file with a newline, which would make an exact comparison with a wanted
    // name fail.
    name = CStringUtil::stringTrimmed(name);
    return true;
}

// The fields after the command name, which is enclosed in parentheses and may hold blanks.
std::vector<std::string> ReadStatFields(int pid)
{
    std::string stat;
    if (!ReadProcText(pid, kStatFile, stat)) {
        return {};
    }
    // The last parenthesis is taken because the name may hold one itself: in "7 (a) b) S 1" the
    // first would cut inside the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    // From "42 (a b) S 1 42 42 0 -1 4194560" this leaves S at index 0, the parent 1 at index 1 and
    // the flags 4194560 at index 6.
    return CStringUtil::StringSplit(stat.substr(close + 1), " ", true);
}

// Callers must look at `ok` before the value, since 0 is also a real answer, such as the parent of
// pid 1.
unsigned long long StatField(int pid, std::size_t index, bool& ok)
{
    const std::vector<std::string> fields = ReadStatFields(pid);
    ok = index < fields.size();
    return ok ? CStringUtil::StringToUInt(fields[index], &ok, 10) : 0;
}

bool IsKernelThread(int pid)
{
    bool ok = false;
    const unsigned long long flags = StatField(pid, kStatFlagsIndex, ok);
    // A process whose stat cannot be read counts as an ordinary one, so it is not filtered out
    // here.
    return ok && (flags & kKernelThreadFlag) != 0;
}

std::vector<std::string> ReadArguments(int pid)
{
    std::string raw;
    if (!ReadProcText(pid, kCmdLineFile, raw)) {
        return {};
    }
    // The arguments are separated by zero bytes. The separator is built by length, because the
    // literal "\0" would become an empty string.
    return CStringUtil::StringSplit(raw, std::string(1, '\0'), true);
}

bool ReadExeLink(int pid, std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink(ProcEntry(pid, kExeLink).c_str(), buffer, sizeof(buffer));
    // readlink neither terminates the text nor reports that it cut it, so a result that fills the
    // whole buffer is refused as possibly incomplete.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) {
        path.clear();
        return false;
    }
    path.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

bool ParseUid(const std::string& text, unsigned int& uid)
{
    bool ok = false;
    const unsigned long long value = CStringUtil::StringToUInt(text, &ok, 10);
    uid = static_cast<unsigned int>(value);
    // The number is checked before narrowing is trusted: 4294967296 would be stored as 0, the id
    // of root, so `uid` counts only when this returns true.
    return ok && value <= UINT_MAX;
}

bool ReadUids(int pid, unsigned int& realUid, unsigned int& effectiveUid)
{
    std::string status;
    if (!ReadProcText(pid, kStatusFile, status)) {
        return false;
    }
    for (const std::string& line : CStringUtil::StringSplit(status, "\n", true)) {
        if (line.compare(0, sizeof(kUidLine) - 1, kUidLine) != 0) {
            continue;
        }
        // "Uid:\t1000\t0\t0\t0" gives 1000 as the real and 0 as the effective id; the saved and
        // file system ids are not used.
        const std::vector<std::string> ids =
            CStringUtil::StringSplit(line.substr(sizeof(kUidLine) - 1), "\t", true);
        return ids.size() >= 2 && ParseUid(ids[0], realUid) && ParseUid(ids[1], effectiveUid);
    }
    return false;
}

// The links under /proc name files with every symbolic link resolved.
std::string CanonicalPath(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return file;
    }
    // Only the directory is resolved, because the file itself may be gone and realpath would then
    // fail. With /opt/cur linking to /opt/v2, "/opt/cur/app" becomes "/opt/v2/app". The buffer
    // realpath allocates has to be released with free.
    const std::unique_ptr<char, decltype(&free)> dir(
        realpath(slash == 0 ? "/" : file.substr(0, slash).c_str(), nullptr), &free);
    if (!dir) {
        return file;
    }
    const std::string prefix(dir.get());
    // For "/app" the directory is "/", which is dropped so that the result is not "//app".
    return (prefix == "/" ? std::string() : prefix) + file.substr(slash);
}

bool IsSameFile(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one file system, so the device has to match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Once the program file was removed or replaced, only the link's text still names it; the
// executable it shows must then have no name left, so a file that merely carries the mark in
// its name is not taken for it.
bool IsRemovedFileOf(int pid, const struct stat& executable, const std::string& file)
{
    std::string link;
    return executable.st_nlink == 0 && ReadExeLink(pid, link) &&
           link == CanonicalPath(file) + kDeletedMark;
}

bool RunsFile(int pid, const std::string& file)
{
    struct stat executable {};
    // stat follows the exe link to the running executable itself, which works even after its file
    // was deleted or renamed.
    if (pid <= 0 || file.empty() || stat(ProcEntry(pid, kExeLink).c_str(), &executable) != 0) {
        return false;
    }
    struct stat program {};
    // Comparing identity instead of text lets a symbolic or hard link to the program match as
    // well. A file replaced under the same path has another inode and goes on to the check below.
    if (stat(file.c_str(), &program) == 0 && IsSameFile(executable, program)) {
        return true;
    }
    return IsRemovedFileOf(pid, executable, file);
}

int ParsePid(const char* text)
{
    bool ok = false;
    const long long pid = CStringUtil::StringToInt(text, &ok, 10);
    // The first character must be a digit, so a sign or a leading blank is refused whatever the
    // conversion accepts. 0 stands for an entry that is not a pid.
    return ok && pid > 0 && pid <= INT_MAX && std::isdigit(static_cast<unsigned char>(text[0]))
               ? static_cast<int>(pid)
               : 0;
}

// Every numeric entry of /proc, ascending.
std::vector<int> ListPids()
{
    std::vector<int> pids;
    detail::CDirStream dir(open(kProcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (const char* name = dir.Next()) {
        const int pid = ParsePid(name);
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

class CProcessUtil final : public IProcessUtil {
public:
    int GetCurrentPid() override { return getpid(); }

    int GetCurrentParentPid() override { return getppid(); }

    bool GetProcessList(std::map<int, std::string>& processes, bool withNames,
                        bool includeKernelThreads) override
    {
        processes.clear();
        for (const int pid : ListPids()) {
            if (!includeKernelThreads && IsKernelThread(pid)) {
                continue;
            }
            std::string name;
            if (withNames && !ReadComm(pid, name)) {
                continue;  // gone while listing
            }
            // Without `withNames` the name stays empty, and a process that ended during the
            // listing can still appear.
            processes[pid] = name;
        }
        return !processes.empty();
    }

    bool IsProcessRunning(const std::string& name, bool ignoreCase) override
    {
        std::vector<int> pids;
        // The search stops at the first match. Its return value alone is not enough, as it is also
        // true when nothing was found.
        return GetPidsByName(pids, name, 1, ignoreCase) && !pids.empty();
    }

    bool GetPidsByName(std::vector<int>& pids, const std::string& name, int maxCount,
                       bool ignoreCase) override
    {
        pids.clear();
        if (name.empty()) {
            return false;
        }
        for (const int pid : ListPids()) {
            // Checked before each pid, so a `maxCount` of 0 or less gives an empty list; otherwise
            // the lowest matching pids are kept, since the list is ascending.
            if (static_cast<int>(pids.size()) >= maxCount) {
                break;
            }
            if (HasName(pid, name, ignoreCase)) {
                pids.push_back(pid);
            }
        }
        return true;
    }

    // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal,
    // so only positive pids get through.
    bool KillProcess(int pid) override { return pid > 0 && kill(pid, SIGKILL) == 0; }

    bool GetProcessName(std::string& name, int pid, bool lowerCase) override
    {
        if (!ReadComm(pid, name)) {
            return false;
        }
        if (lowerCase) {
            name = LowerText(name);
        }
        return !name.empty();
    }

    bool GetProcessPath(std::string& path, int pid, bool resolveLink, bool lowerCase) override
    {
        path.clear();
        if (resolveLink) {
            // The result can be ignored because the path is left empty on failure, which the
            // return below reports.
            ReadExeLink(pid, path);
        } else {
            const std::vector<std::string> arguments = ReadArguments(pid);
            // The first argument is whatever the starter of the process passed, so it may be a
            // relative name or no path at all.
            path = arguments.empty() ? std::string() : arguments.front();
        }
        if (lowerCase) {
            path = LowerText(path);
        }
        return !path.empty();
    }

    bool GetProcessCmdLine(std::string& cmdLine, int pid) override
    {
        cmdLine.clear();
        for (const std::string& argument : ReadArguments(pid)) {
            // Joined with blanks, the arguments "a" and "b c" read "a b c" and cannot be told
            // apart again.
            cmdLine += cmdLine.empty() ? argument : " " + argument;
        }
        return !cmdLine.empty();
    }

    int GetParentPid(int pid) override
    {
        bool ok = false;
        const unsigned long long parent = StatField(pid, kStatParentIndex, ok);
        // 0 means both a failed read and a process without a parent in view.
        return ok && parent <= INT_MAX ? static_cast<int>(parent) : 0;
    }

    bool GetProcessDetail(std::string& detail, int pid) override
    {
        std::string path;
        std::string cmdLine;
        GetProcessPath(path, pid, true, false);
        GetProcessCmdLine(cmdLine, pid);
        // The blank is added only between two non-empty parts; when the link cannot be read, the
        // command line stands alone.
        detail = path.empty() || cmdLine.empty() ? path + cmdLine : path + " " + cmdLine;
        return !detail.empty();
    }

    bool GetProcessUids(int pid, unsigned int& realUid, unsigned int& effectiveUid) override
    {
        // Both ids start as 0, which is also root's id, so only the return value tells whether
        // they were read.
        realUid = 0;
        effectiveUid = 0;
        return ReadUids(pid, realUid, effectiveUid);
    }

    bool IsProcessRunningFile(int pid, const std::string& file) override
    {
        return RunsFile(pid, file);
    }

    // Raw calls: the C library's declarations of the two are not usable from C++ everywhere.
    // The kernel makes every pidfd close-on-exec.
    int OpenProcessHandle(int pid) override
    {
        if (pid <= 0) {
            // No system call is made here, so errno is set by hand and callers find a reason as
            // after a failed call.
            errno = ESRCH;
            return -1;
        }
        // The descriptor keeps naming this process even if its pid is given to another later. The
        // caller owns it and hands it back to CloseProcessHandle.
        return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    bool SignalProcessHandle(int handle, int signal) override
    {
        return syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
    }

    void CloseProcessHandle(int handle) override
    {
        if (handle >= 0) {
            close(handle);
        }
    }

private:
    bool HasName(int pid, const std::string& name, bool ignoreCase)
    {
        std::string comm;
        // The kernel cuts this name to 15 characters: "outbox-forwarder" reads "outbox-forwarde"
        // and matches only through the executable's file name below.
        if (GetProcessName(comm, pid, false) && SameName(comm, name, ignoreCase)) {
            return true;
        }
        std::string path;
        return GetProcessPath(path, pid, true, false) && SameName(BaseName(path), name, ignoreCase);
    }
};

CProcessUtil& RealProcessUtil()
{
    static CProcessUtil s_util;
    return s_util;
}

// Atomic, so a test can change it while other threads ask for the object. It does not own what it
// points to.
std::atomic<IProcessUtil*> s_pOverride{nullptr};

}  // namespace

IProcessUtil* GetProcessUtil()
{
    IProcessUtil* util = s_pOverride.load();
    return util != nullptr ? util : &RealProcessUtil();
}

namespace test {

void SetProcessUtil(IProcessUtil* util)
{
    // Null brings the real object back. Any other object must outlive its use, as only the pointer
    // is stored.
    s_pOverride.store(util);
}

}  // namespace test
}  // namespace zyn
