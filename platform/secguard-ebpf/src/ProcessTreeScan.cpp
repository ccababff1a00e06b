/*
 * Finds the running processes that belong to a set of directories, by their own executable or by
 * that of an ancestor. It first takes a table of processes from /proc, with parent, start time and
 * whether the executable lies under one of the directories. Then it walks up the parents of each
 * entry within that table, without going back to /proc. The table is not an atomic snapshot, as
 * processes come and go while it is read.
 */
#include "ProcessTreeScan.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "ProcFiles.h"

namespace {

constexpr char kProcDir[] = "/proc";
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kExeLinkSize = 4096;
// After the command name, which may hold any character, up to its closing parenthesis.
constexpr char kStatTailPattern[] =
    ") %*c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu";
constexpr int kStatTailFields = 2;
// Far deeper than any real process tree; a loop of parents cannot hold the scan.
constexpr int kMaxTreeDepth = 4096;

struct ProcessInfo {
    uint32_t ppid = 0;
    uint64_t start = 0;
    // Tells of the process's own executable; descent is worked out later by InTree.
    bool runsUnder = false;
};

using ProcessTable = std::unordered_map<uint32_t, ProcessInfo>;

bool ReadStat(uint32_t pid, ProcessInfo& info)
{
    std::string stat;
    if (ReadProcFile(std::string(kProcDir) + "/" + std::to_string(pid) + "/stat", kStatLimit,
                     stat) != 0) {
        return false;
    }
    // The name may itself hold a parenthesis: in "42 (a) b) S 7" the last one ends the name, and
    // the parent read after it is 7.
    const std::size_t nameEnd = stat.rfind(')');
    unsigned int ppid = 0;
    unsigned long long start = 0;
    if (nameEnd == std::string::npos ||
        std::sscanf(stat.c_str() + nameEnd, kStatTailPattern, &ppid, &start) != kStatTailFields) {
        return false;
    }
    info.ppid = ppid;
    info.start = start;
    return true;
}

// Kernel threads have no executable and so never run under a directory.
bool RunsUnder(uint32_t pid, const std::vector<std::string>& directories)
{
    const std::string link = std::string(kProcDir) + "/" + std::to_string(pid) + "/exe";
    std::string target(kExeLinkSize, '\0');
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length <= 0) {
        return false;
    }
    // readlink adds no terminator and returns the length, so the buffer is cut to it.
    target.resize(static_cast<std::size_t>(length));
    for (const std::string& directory : directories) {
        if (LiesUnder(target, directory)) {
            return true;
        }
    }
    return false;
}

bool ParsePid(const char* name, uint32_t& pid)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(name, &end, 10);
    // Turns away names such as "self" and "12a", and 0, which therefore is never a key of the
    // table.
    if (end == name || *end != '\0' || value == 0 || value > UINT32_MAX) {
        return false;
    }
    pid = static_cast<uint32_t>(value);
    return true;
}

ProcessTable ReadProcessTable(const std::vector<std::string>& directories)
{
    ProcessTable table;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kProcDir), closedir);
    if (!dir) {
        return table;
    }
    while (const dirent* entry = readdir(dir.get())) {
        uint32_t pid = 0;
        ProcessInfo info;
        // A process that exits before its stat is read is left out.
        if (ParsePid(entry->d_name, pid) && ReadStat(pid, info)) {
            info.runsUnder = RunsUnder(pid, directories);
            table.emplace(pid, info);
        }
    }
    return table;
}

// The walk starts at the process itself. If 10 runs under a directory, 20 is its child and 30 a
// child of 20, then 30 leads to 20 and on to 10, which gives true. It ends with false at a parent
// missing from the table, such as the 0 above process 1.
bool InTree(const ProcessTable& table, uint32_t pid)
{
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        const auto found = table.find(pid);
        if (found == table.end()) {
            return false;
        }
        if (found->second.runsUnder) {
            return true;
        }
        pid = found->second.ppid;
    }
    return false;
}

}  // namespace

bool LiesUnder(const std::string& path, const std::string& directory)
{
    // The root already ends in a slash, so the check below would look for a second one and refuse
    // "/usr".
    if (directory == "/") {
        return !path.empty() && path[0] == '/';
    }
    // The character after the prefix must be a slash: "/opt/ab" starts with "/opt/a" but does not
    // lie under it. A path shorter than the directory fails the comparison before that index is
    // used.
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

std::vector<ScannedProcess> FindProcessTree(const std::vector<std::string>& directories)
{
    std::vector<ScannedProcess> tree;
    if (directories.empty()) {
        return tree;
    }
    const ProcessTable table = ReadProcessTable(directories);
    for (const auto& [pid, info] : table) {
        if (InTree(table, pid)) {
            // The start time goes along because the kernel reuses pids. The order of the result is
            // unspecified, as the table is a hash map.
            tree.push_back({pid, info.start});
        }
    }
    return tree;
}
