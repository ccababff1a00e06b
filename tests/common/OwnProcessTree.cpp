/*
 * Installs itself as the process utility and narrows listings, kills and handle opens to the test
 * process and its descendants. Listings come in full from the utility that was in place before and
 * are then filtered; a kill or open is checked first and forwarded after. The ancestry walk asks
 * the target for one parent at a time.
 */
#include "common/OwnProcessTree.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "HostTestControl.h"

namespace sgtest {

namespace {

constexpr int kInitPid = 1;
// Deeper than any tree a test starts; ends the walk on a table that changes under it.
constexpr int kMaxDepth = 64;

}  // namespace

ScopedOwnProcessTree::ScopedOwnProcessTree()
    : ProcessUtilForwarder(zyn::GetProcessUtil()), m_nSelf(static_cast<int>(getpid()))
{
    zyn::test::SetProcessUtil(this);
}

ScopedOwnProcessTree::~ScopedOwnProcessTree()
{
    zyn::test::SetProcessUtil(nullptr);
}

bool ScopedOwnProcessTree::IsOwn(int pid)
{
    // With the test at pid 100, a pid 300 whose parent is 200, a child of 100, matches on the
    // third check. Reaching pid 1 or below means the process belongs elsewhere.
    for (int depth = 0; depth < kMaxDepth && pid > kInitPid; ++depth) {
        if (pid == m_nSelf) {
            return true;
        }
        pid = Target().GetParentPid(pid);
    }
    return false;
}

bool ScopedOwnProcessTree::GetProcessList(std::map<int, std::string>& processes, bool withNames,
                                          bool includeKernelThreads)
{
    if (!Target().GetProcessList(processes, withNames, includeKernelThreads)) {
        return false;
    }
    for (auto entry = processes.begin(); entry != processes.end();) {
        // erase returns the following entry, so the iterator stays valid after a removal.
        entry = IsOwn(entry->first) ? std::next(entry) : processes.erase(entry);
    }
    return true;
}

bool ScopedOwnProcessTree::GetPidsByName(std::vector<int>& pids, const std::string& name,
                                         int maxCount, bool ignoreCase)
{
    std::vector<int> all;
    pids.clear();
    // The caller's limit cannot be passed on: with a limit of 1, another test's process could use
    // up the single place and hide our own.
    if (!Target().GetPidsByName(all, name, std::numeric_limits<int>::max(), ignoreCase)) {
        return false;
    }
    for (const int pid : all) {
        if (static_cast<int>(pids.size()) >= maxCount) {
            break;
        }
        if (IsOwn(pid)) {
            pids.push_back(pid);
        }
    }
    return true;
}

bool ScopedOwnProcessTree::KillProcess(int pid)
{
    return IsOwn(pid) && Target().KillProcess(pid);
}

int ScopedOwnProcessTree::OpenProcessHandle(int pid)
{
    if (!IsOwn(pid)) {
        // Reports an outside process just as the kernel reports one that does not exist.
        errno = ESRCH;
        return -1;
    }
    return Target().OpenProcessHandle(pid);
}

}  // namespace sgtest
