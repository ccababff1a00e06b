/*
 * Compares a process's user ids with root and this process's effective user.
 */
#include "SelfGuardUtil/TrustedProcess.h"

#include <unistd.h>

namespace {

constexpr unsigned int kRootUid = 0;

bool IsTrustedUid(unsigned int uid)
{
    return uid == kRootUid || uid == static_cast<unsigned int>(geteuid());
}

}  // namespace

bool IsRunByTrustedUser(zyn::IProcessUtil& processes, int pid)
{
    unsigned int realUid = 0;
    unsigned int effectiveUid = 0;
    // A failed lookup ends the chain here, so the initial zeros, which equal root's id, are never
    // judged.
    return processes.GetProcessUids(pid, realUid, effectiveUid) && IsTrustedUid(realUid) &&
           IsTrustedUid(effectiveUid);
}
